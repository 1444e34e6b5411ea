// Which program is behind a client connection of the "app" proxy. macOS
// asks lsof, ps and mdls (through the package's command runner); Linux
// reads /proc: the socket table gives the connection's inode, the
// descriptor folders the process holding it. Answers are cached for 5 s
// per connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/thread_annotations.h"
#include "internal/pkg/capture/command_runner.h"
#include "internal/pkg/capture/source.h"

namespace quillon::capture {

// Looks the program up without a cache.
using ProcessFinder = std::function<std::optional<ProcessInfo>(const SocketIdentity&)>;

class ProcessResolver {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProcessResolver(ProcessFinder finder, std::function<Clock::time_point()> now = {});

  // None when either port is 0 or no program was found.
  std::optional<ProcessInfo> Resolve(const SocketIdentity& socket);

 private:
  struct cachedProcessInfo {
    std::optional<ProcessInfo> info;
    Clock::time_point expiresAt;
  };
  ProcessFinder finder_;
  std::function<Clock::time_point()> now_;
  base::Mutex mu_;
  std::map<std::string, cachedProcessInfo> cache_ GUARDED_BY(mu_);
};

// The resolver of the running system: lsof on macOS, /proc on Linux; none
// elsewhere.
std::unique_ptr<ProcessResolver> newProcessResolver();

// macOS: lsof -nP -a -iTCP -sTCP:ESTABLISHED, then ps for the path and
// mdls for the bundle identifier. own_pid rows are skipped.
std::optional<ProcessInfo> resolveWithLsof(const SocketIdentity& socket, const CommandRunner& run, int64_t own_pid);

struct LsofRow {
  std::string command;
  int64_t pid = 0;
  std::string name;
};
std::optional<LsofRow> parseLsofRow(std::string_view row);
bool matchesClientToProxy(std::string_view name, int clientPort, int proxyPort);
std::string findBundlePath(std::string_view processPath);
std::string resolveAppName(std::string_view command, std::string_view processPath, std::string_view bundlePath);

// Linux: where the process tables live (a test points them elsewhere).
struct ProcTables {
  std::string proc_root = "/proc";
  // Folders searched for .desktop entries, in order.
  std::vector<std::string> application_dirs;
};
std::optional<ProcessInfo> ResolveWithProc(const SocketIdentity& socket, const ProcTables& tables, int64_t own_pid);

// The socket inode of the ESTABLISHED connection from local port to remote
// port in a /proc/net/tcp or tcp6 table, 0 when absent.
uint64_t FindSocketInode(std::string_view table, int localPort, int remotePort);

// The Name of a .desktop entry in dirs whose Exec program is exe_name,
// empty when none.
std::string DesktopEntryName(const std::vector<std::string>& dirs, std::string_view exe_name);

int64_t currentPID();

}  // namespace quillon::capture
