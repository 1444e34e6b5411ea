// The engine's one configuration record, shared by pointer. Assembled from
// defaults, config.json, command-line options and environment variables.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace quillon::config {

struct AppConfig {
  // Persisted in config.json (keys "local", "proxy", ...).
  std::string Local;
  std::string Proxy;
  bool DeleteSegments = true;
  int MaxRunner = 2;
  int MaxConversionRunner = 2;
  bool DownloadProxySwitch = false;
  bool MCPEnabled = false;
  std::string MCPToken;
  std::string Mode = "electron";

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

  // Writes the record to ConfigPath (tab-indented, keys in file order, 0600).
  base::Status Save() const;
  // Makes an MCP token when MCP is enabled and none is set; true when made.
  base::Result<bool> EnsureMCPToken();

  std::string GetApiKey() const;
  void SetApiKey(std::string key);

  const std::string& GetLocalDir() const { return Local; }
  const std::string& GetProxy() const { return Proxy; }
  bool GetDeleteSegments() const { return DeleteSegments; }
  bool GetDownloadProxySwitch() const { return DownloadProxySwitch; }
  const std::string& GetFFmpegPath() const { return FFmpegPath; }
  const std::string& GetFFprobePath() const { return FFprobePath; }
  const std::string& GetLogDir() const { return LogDir; }
  void SetLocalDir(std::string dir) { Local = std::move(dir); }
  void SetDeleteSegments(bool v) { DeleteSegments = v; }
  void SetProxy(std::string proxy) { Proxy = std::move(proxy); }

 private:
  mutable std::shared_mutex apiMu_;
  std::string ApiKey_;  // read and written only through Get/SetApiKey
  friend struct ConfigCodec;
};

// Assembles the configuration from the process arguments and environment.
// May end the process (usage: status 0 or 2; missing ffmpeg path: status 1).
AppConfig* LoadConfig(int argc, char** argv);

}  // namespace quillon::config
