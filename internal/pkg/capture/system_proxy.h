// Pointing the desktop's proxy setting at the capture proxy and putting it
// back: macOS through networksetup (HTTP and HTTPS proxy of every enabled
// network service), Linux desktops that keep their settings in GSettings
// (org.gnome.system.proxy: mode, http and https host and port). What was
// there before is recorded in memory and in a file, so a crashed run's
// settings are put back at the next start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/json.h"
#include "internal/pkg/capture/command_runner.h"

namespace quillon::capture {

inline constexpr std::string_view kSystemProxyModeAuto = "auto";
inline constexpr std::string_view kSystemProxyModeManual = "manual";

struct SystemProxyStatus {
  bool Supported = false;                                // the system proxy can be switched here
  bool Enabled = false;                                  // it currently points at the capture proxy
  std::string Mode = std::string(kSystemProxyModeAuto);  // "manual" after a failed switch-on
  std::string Error;                                     // text of the last failure, or why switching is not supported
};

// {"supported", "enabled", "mode", "error" (omitted when empty)}.
base::OrderedJson ToJson(const SystemProxyStatus& status);
inline void to_json(base::OrderedJson& j, const SystemProxyStatus& status) { j = ToJson(status); }

struct SystemProxyOptions {
  // "darwin", "linux", or another system (not supported).
  std::string GOOS;
  CommandRunner Run;
  // File keeping the settings from before a switch-on until they are put
  // back; empty keeps nothing on disk.
  std::string RecordPath;
  // Environment look-up (XDG_CURRENT_DESKTOP, GSETTINGS_BACKEND decide
  // whether GSettings is the desktop's store).
  std::function<std::string(const std::string& name)> Getenv;
  std::string NetworkSetup = "networksetup";
  std::string GSettings = "gsettings";
};

// The product's options: running system, RunCommand, the process
// environment, and the record at data_dir/"system-proxy.json".
SystemProxyOptions DefaultSystemProxyOptions(const std::string& data_dir);

class SystemProxyManager {
 public:
  explicit SystemProxyManager(SystemProxyOptions options);
  ~SystemProxyManager();
  SystemProxyManager(const SystemProxyManager&) = delete;
  SystemProxyManager& operator=(const SystemProxyManager&) = delete;

  // A copy of the current status. Where switching is not supported:
  // Supported false and the reason in Error.
  SystemProxyStatus Status();

  // Records the current settings (unless a record from an earlier switch-on
  // that was never put back is held) and points the system at host:port.
  // A failure is undone as far as possible and reported with Mode "manual"
  // and Error set. Where not supported nothing changes and the answer is
  // Supported false, Mode "manual" and no Error: the proxy may run, and the
  // user points programs at it by hand (Status tells why).
  SystemProxyStatus Enable(std::string_view host, int port);

  // Puts the recorded settings back (nothing to do without a record, and no
  // Error then, supported or not). A failure keeps the record for a later
  // try and reports Enabled true with Error set. Safe to call at shutdown
  // and from a signal's shutdown path.
  SystemProxyStatus Restore();

  // At engine start: puts back a record left by a run that ended without
  // Restore (a crash), then removes it. Without a record it does nothing.
  SystemProxyStatus RestoreLeftover();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::capture
