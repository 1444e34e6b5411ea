// The engine's one configuration record, shared by pointer. Assembled from
// defaults, config.json, command-line options and environment variables.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/base/thread_annotations.h"

namespace quillon::config {

// One notification hook ("hooks" in config.json): the engine POSTs a JSON
// body to url on each of events, signed with secret when one is set.
struct Hook {
  std::string URL;
  std::vector<std::string> Events;  // of HookEvents()
  std::string Secret;
  bool operator==(const Hook&) const = default;
};

// The events a hook may name, in their documented order:
// "download-success", "download-failed", "job-succeeded", "job-failed".
std::span<const std::string_view> HookEvents();

// The hooks of a JSON value (an array of {"url", "events", "secret"?}),
// or why it is none: each url absolute http or https with a host, each event
// one of HookEvents(), at least one per hook.
base::Result<std::vector<Hook>> ParseHooks(const base::Json& value);
// What config/get shows of a secret that is set: never the secret itself.
inline constexpr std::string_view kHiddenSecret = "********";

// The configuration's values, a plain copyable record.
struct Settings {
  // Persisted in config.json (keys "local", "proxy", ...).
  std::string Local;
  std::string Proxy;
  bool DeleteSegments = true;
  int MaxRunner = 2;
  int MaxConversionRunner = 2;
  bool DownloadProxySwitch = false;
  std::string ApiKey;
  bool MCPEnabled = false;
  std::string MCPToken;
  std::string Mode = "electron";
  // Names beside the loopback ones by which clients may address the engine
  // ("allowedHosts"), and origins whose browser pages may call it, such as
  // a desktop shell's ("allowedOrigins"). Read from the file only: the
  // configuration route cannot widen them.
  std::vector<std::string> AllowedHosts;
  std::vector<std::string> AllowedOrigins;
  // Notified when downloads and jobs end ("hooks"); set by the file or the
  // configuration route.
  std::vector<Hook> Hooks;
  // A program and its arguments run after each successful download
  // ("onComplete"), with {filePath}, {name}, {url} and {id} replaced in each
  // argument. Read from the file only: no route can name a program to run.
  std::vector<std::string> OnComplete;

  // Never written to the file.
  std::string DBPath = "./logs";
  std::string PluginsPath = "./plugins";
  std::string DefaultPluginRepo;
  std::string ConfigPath;
  std::string FFmpegPath;
  std::string FFprobePath;
  std::string RouterMode = "release";
  std::string Host = "0.0.0.0";
  std::string Port = "8080";
  std::string LogLevel = "info";
  std::string LogDir = "./logs";
};

// The engine's one configuration record, shared by pointer between threads.
// Its values are reached only through it: readers take Snapshot() (one
// consistent copy) or a getter (one value), and every change goes through
// Update or one of the small setters, so no caller ever holds the record's
// lock and no reader sees half of a change.
class AppConfig {
 public:
  using RandomSource = std::function<base::Status(std::span<unsigned char>)>;

  AppConfig() = default;
  explicit AppConfig(Settings values) : values_(std::move(values)) {}
  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  // A consistent copy of every value.
  Settings Snapshot() const;
  // The one way to change a serving configuration: change edits a copy of
  // the current values and validates it; when it succeeds the copy
  // replaces the values and the record is saved. A failing change alters
  // nothing. The save's error, if any, is returned after the values were
  // applied. Updates (and the setters below) run one at a time, saves in
  // the same order.
  using Change = std::function<base::Status(Settings&)>;
  base::Status Update(const Change& change);

  // Writes the record to ConfigPath (tab-indented, keys in file order, 0600).
  base::Status Save() const;
  // Makes an MCP token when MCP is enabled and none is set; true when made.
  // The record is not saved.
  base::Result<bool> EnsureMCPToken();
  // The same with another random source (fills the buffer or fails).
  base::Result<bool> EnsureMCPTokenWith(const RandomSource& random);

  std::string GetApiKey() const { return Read(&Settings::ApiKey); }
  // Not saved; Update saves.
  void SetApiKey(std::string key) { Write(&Settings::ApiKey, std::move(key)); }

  // Readers of one value at each use (downloads, conversions, probes) go
  // through these rather than copying the whole record.
  std::string GetLocalDir() const { return Read(&Settings::Local); }
  std::string GetProxy() const { return Read(&Settings::Proxy); }
  bool GetDeleteSegments() const { return Read(&Settings::DeleteSegments); }
  bool GetDownloadProxySwitch() const { return Read(&Settings::DownloadProxySwitch); }
  std::string GetFFmpegPath() const { return Read(&Settings::FFmpegPath); }
  std::string GetFFprobePath() const { return Read(&Settings::FFprobePath); }
  std::string GetLogDir() const { return Read(&Settings::LogDir); }
  std::vector<Hook> GetHooks() const { return Read(&Settings::Hooks); }
  std::vector<std::string> GetOnComplete() const { return Read(&Settings::OnComplete); }
  // Proxy while DownloadProxySwitch is on, else empty; both of one moment.
  std::string GetDownloadProxy() const;
  // What the API-key check of every request needs, of one moment, without
  // copying the whole record per request.
  struct KeyCheck {
    std::string mode;
    std::string api_key;
  };
  KeyCheck GetKeyCheck() const;
  // Not saved; Update saves.
  void SetLocalDir(std::string dir) { Write(&Settings::Local, std::move(dir)); }
  void SetDeleteSegments(bool v) { Write(&Settings::DeleteSegments, v); }
  void SetProxy(std::string proxy) { Write(&Settings::Proxy, std::move(proxy)); }

 private:
  template <class T>
  T Read(T Settings::*field) const {
    base::ReaderLock lock(mu_);
    return values_.*field;
  }
  template <class T, class V>
  void Write(T Settings::*field, V&& value) {
    base::MutexLock order(update_mu_);
    base::WriterLock lock(mu_);
    values_.*field = std::forward<V>(value);
  }

  // Keeps updates, setters and their saves in one order, so that no
  // change is lost between an update's copy and its apply.
  base::Mutex update_mu_;
  // Guards values_; only the members above take it.
  mutable base::SharedMutex mu_ ACQUIRED_AFTER(update_mu_);
  Settings values_ GUARDED_BY(mu_);
};

// Makes a token in s when MCP is enabled and none is set; true when made.
base::Result<bool> EnsureMCPToken(Settings& s, const AppConfig::RandomSource& random);

// The fields persisted in config.json, in file order.
using FieldRef = std::variant<std::string Settings::*, bool Settings::*, int Settings::*,
                              std::vector<std::string> Settings::*, std::vector<Hook> Settings::*>;
struct FileField {
  std::string_view key;
  FieldRef ref;
  bool omit_empty = false;
};
std::span<const FileField> FileFields();

// Decodes config.json text over s: keys matched without letter case,
// unknown keys and null values ignored. Text that is not JSON changes
// nothing; a value of the wrong type leaves its field unchanged while the
// other keys apply. Returns the first problem.
std::optional<base::Error> DecodeInto(std::string_view text, Settings& s);

// What LoadConfig works from, so that it can run without the process's own
// arguments, environment and executable.
struct LoadRequest {
  std::string program = "server";                         // shown in the usage text
  std::vector<std::string> args;                          // after the program name
  std::function<std::string(const std::string&)> getenv;  // "" when unset
  std::string exe_dir;                                    // directory of the running executable
  AppConfig::RandomSource random;                         // none: the system's random source
};

struct LoadOutcome {
  // Set unless the process is to end with exit_status.
  std::unique_ptr<AppConfig> config;
  std::optional<int> exit_status;
  // Lines for standard error, in order, each ending with a line feed.
  std::string diagnostics;
};

LoadOutcome LoadConfigFrom(const LoadRequest& req);

// The environment variable that overrides RouterMode.
inline constexpr const char* kRouterModeEnv = "QUILLON_ROUTER_MODE";

// Assembles the configuration from the process arguments and environment,
// printing LoadConfigFrom's diagnostics on standard error. May end the
// process (usage: status 0 or 2; missing ffmpeg path: status 1). The caller
// owns the record.
AppConfig* LoadConfig(int argc, char** argv);

}  // namespace quillon::config
