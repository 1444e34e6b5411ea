// The MCP endpoint's reading of outside input over arbitrary bytes: the
// Authorization header's bearer token, and a request body taken as JSON-RPC
// (a message or a batch) through classification, argument checks against
// the tool schemas and the tools' own settings rules.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "common/base/json.h"
#include "internal/mcpserver/handler.h"
#include "internal/mcpserver/protocol.h"
#include "internal/mcpserver/tools.h"

namespace {

using namespace quillon;

// Answers every call with a job, so the tools run to their output.
class EchoAutomation final : public mcpserver::Automation {
 public:
  base::Result<model::MediaJob> CancelJob(const std::string& id) override { return Job(id); }
  base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr&) override {
    return std::vector<model::MediaCapability>{{"extract_audio", "Extract audio", true, "", {"video"}, {"audio"}}};
  }
  base::Result<model::MediaJob> GetJob(const std::string& id) override { return Job(id); }
  base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput& in) override { return Job(in.URL); }
  base::Result<model::MediaJob> StartProcess(const base::ContextPtr&, const model::ProcessMediaInput& in) override {
    return Job(in.AssetID);
  }

 private:
  static base::Result<model::MediaJob> Job(const std::string& id) {
    if (id.empty()) return base::Fail("empty");
    model::MediaJob job;
    job.JobID = id;
    job.Kind = "download";
    job.Status = "queued";
    return job;
  }
};

const mcpserver::Protocol& TheProtocol() {
  static EchoAutomation automation;
  static const mcpserver::Protocol* protocol = [] {
    auto* p = new mcpserver::Protocol(mcpserver::QuillonServerInfo());
    mcpserver::RegisterTools(*p, &automation);
    return p;
  }();
  return *protocol;
}

}  // namespace

QUILLON_FUZZ_TARGET(mcp_message) {
  std::string_view input = data;
  (void)mcpserver::bearerToken(input);
  auto message = base::ParseJson(input);
  if (!message) return;
  const mcpserver::RequestContext ctx(base::Background());
  if (message->is_array()) {
    for (const auto& m : *message) (void)TheProtocol().Handle(m, ctx);
  } else {
    (void)TheProtocol().Handle(*message, ctx);
  }
  return;
}
