// The command builder: turns one download into a plugin program's command
// line and runs it under the pseudo-terminal runner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "common/base/thread_annotations.h"
#include "internal/model/download.h"
#include "internal/model/plugin_entity.h"
#include "internal/pkg/downloader/parser/progress_tracker.h"
#include "internal/pkg/downloader/runner/runner.h"
#include "internal/pkg/plugin/manager.h"

namespace quillon::httpx {
class Client;
}

namespace quillon::downloader {

// One download with its parameters, reporting through the callbacks.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Status Download(const base::ContextPtr& ctx, const model::DownloadParams& params,
                                const model::Callbacks& callbacks) = 0;
};

// The settings a download reads, anew for every download.
class DownloaderConfig {
 public:
  virtual ~DownloaderConfig() = default;
  virtual std::string GetLocalDir() const = 0;
  virtual bool GetDeleteSegments() const = 0;
  virtual bool GetDownloadProxySwitch() const = 0;
  virtual std::string GetProxy() const = 0;
  virtual std::string GetFFmpegPath() const = 0;
  virtual std::string GetLogDir() const = 0;
  // The proxy a download uses: GetProxy() while the switch is on, else
  // none. A view over a record that changes while downloads run reads
  // both at once, so a change of the two is seen whole.
  virtual std::string GetDownloadProxy() const { return GetDownloadProxySwitch() ? GetProxy() : std::string(); }
};

// The stored plugin record of a type (its advanced settings), or an error
// when there is none.
using PluginLookup = std::function<base::Result<model::PluginEntity>(const std::string& type)>;

// Argument values by argument name.
using Settings = std::map<std::string, base::OrderedJson>;

// The values templates can name.
struct DownloadVars {
  std::map<std::string, std::string> text;  // url, name, name_auto, localDir, proxy, ffmpegPath, logs-path
  std::vector<std::string> headers;
  bool deleteSegments = false;
};

// A value (a default or a setting) resolved into its texts.
std::vector<std::string> ResolveTemplate(const base::OrderedJson& value, const DownloadVars& vars);

// The argument names of a plugin in command-line order.
std::vector<std::string> OrderArgs(const std::map<std::string, schema::ArgDef>& args);

// The texts of the command line as they are logged and shown, credentials
// replaced by "<redacted>".
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

// The direct-download extensions.
bool IsDirectExt(std::string_view ext);

class DownloaderSvc final : public Downloader {
 public:
  DownloaderSvc(plugin::Manager* plugins, runner::Runner* runner, parser::ProgressTracker* tracker,
                std::unique_ptr<DownloaderConfig> cfg);
  ~DownloaderSvc() override;

  void SetPluginRepo(PluginLookup repo);

  base::Status Download(const base::ContextPtr& ctx, const model::DownloadParams& params,
                        const model::Callbacks& callbacks) override;

  // The arguments for a task, given the plugin and its type.
  base::Result<std::vector<std::string>> buildArgs(const plugin::Plugin& plugin, const std::string& plugin_type,
                                                   const model::DownloadParams& task) const;
  Settings loadAdvancedSettings(const plugin::Plugin& plugin, const std::string& plugin_type) const;
  // The extension a download is saved with, lower case and without a dot.
  std::string guessExtFromURL(const model::DownloadParams& task) const;
  std::string getExtFromNetwork(const std::string& url, const std::vector<std::string>& headers) const;

 private:
  plugin::Manager* plugins_;
  runner::Runner* runner_;
  parser::ProgressTracker* tracker_;
  std::unique_ptr<DownloaderConfig> cfg_;
  std::unique_ptr<httpx::Client> head_client_;
  mutable base::Mutex repo_mu_;
  PluginLookup repo_ GUARDED_BY(repo_mu_);
};

// The BBDown rule: without an access token the app and TV API modes are
// switched off in settings.
void normalizeAdvancedSettings(const std::string& plugin_type, const std::map<std::string, schema::ArgDef>& args,
                               Settings& settings);

}  // namespace quillon::downloader
