// The five Quillon tools over the automation jobs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/mcpserver/protocol.h"
#include "internal/model/media_job.h"

namespace quillon::mcpserver {

// The automation operations the tools call.
class Automation {
 public:
  virtual ~Automation() = default;
  virtual base::Result<model::MediaJob> CancelJob(const std::string& job_id) = 0;
  virtual base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr& ctx) = 0;
  virtual base::Result<model::MediaJob> GetJob(const std::string& job_id) = 0;
  virtual base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput& in) = 0;
  virtual base::Result<model::MediaJob> StartProcess(const base::ContextPtr& ctx,
                                                     const model::ProcessMediaInput& in) = 0;
};

// Automation over any object with those five members.
template <class S>
class AutomationOf final : public Automation {
 public:
  explicit AutomationOf(S* s) : s_(s) {}
  base::Result<model::MediaJob> CancelJob(const std::string& id) override { return s_->CancelJob(id); }
  base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr& ctx) override {
    return s_->Capabilities(ctx);
  }
  base::Result<model::MediaJob> GetJob(const std::string& id) override { return s_->GetJob(id); }
  base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput& in) override {
    return s_->StartDownload(in);
  }
  base::Result<model::MediaJob> StartProcess(const base::ContextPtr& ctx, const model::ProcessMediaInput& in) override {
    return s_->StartProcess(ctx, in);
  }

 private:
  S* s_;
};

// The server's identity and instructions.
ServerInfo QuillonServerInfo();

// Registers the five tools in their order; automation may be null (every
// call then fails with "Quillon automation is not configured").
void RegisterTools(Protocol& protocol, Automation* automation);

// value trimmed, or def when that is empty; it must be one of allowed
// (letter case counts), else "<field> must be one of <allowed, joined>".
base::Result<std::string> enumOrDefault(std::string_view field, std::string_view value, std::string_view def,
                                        std::span<const std::string_view> allowed);

// The settings of an "extract_audio" job from the tool's arguments (which
// fit its input schema): the six checked texts, and "bitrateKbps" only when
// above 0.
base::Result<base::Json> extractAudioSettings(const base::Json& arguments);

}  // namespace quillon::mcpserver
