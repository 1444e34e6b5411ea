#include "internal/pkg/capture/process_resolver.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/strings.h"

namespace quillon::capture {
namespace {

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ReadFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string StripExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string RunTrimmed(const CommandRunner& run, std::chrono::milliseconds timeout, const std::string& name,
                       const std::vector<std::string>& args) {
  auto r = run(timeout, name, args);
  if (!r.ok()) return {};
  return std::string(base::TrimSpace(r.output));
}

}  // namespace

int64_t currentPID() { return static_cast<int64_t>(::getpid()); }

ProcessResolver::ProcessResolver(ProcessFinder finder, std::function<Clock::time_point()> now)
    : finder_(std::move(finder)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

std::optional<ProcessInfo> ProcessResolver::Resolve(const SocketIdentity& socket) {
  if (socket.ClientPort == 0 || socket.ProxyPort == 0) return std::nullopt;
  std::string key =
      socket.ClientAddress + ":" + std::to_string(socket.ClientPort) + "->" + std::to_string(socket.ProxyPort);
  auto noted = now_();
  {
    base::MutexLock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.expiresAt > noted) return it->second.info;
  }
  auto info = finder_ ? finder_(socket) : std::nullopt;
  base::MutexLock lock(mu_);
  cache_[key] = cachedProcessInfo{info, noted + std::chrono::seconds(5)};
  return info;
}

std::optional<LsofRow> parseLsofRow(std::string_view row) {
  auto fields = base::Fields(row);
  if (fields.size() <= 8) return std::nullopt;
  auto pid = ParseDecimal(fields[1]);
  if (!pid) return std::nullopt;
  LsofRow out;
  out.command = fields[0];
  out.pid = *pid;
  std::vector<std::string> rest(fields.begin() + 8, fields.end());
  out.name = base::Join(rest, " ");
  return out;
}

bool matchesClientToProxy(std::string_view name, int clientPort, int proxyPort) {
  std::string client = ":" + std::to_string(clientPort) + "->";
  std::string proxy = ":" + std::to_string(proxyPort);
  return name.find(client) != std::string_view::npos && name.find(proxy) != std::string_view::npos &&
         name.find("ESTABLISHED") != std::string_view::npos;
}

std::string findBundlePath(std::string_view processPath) {
  size_t at = processPath.find(".app/Contents/");
  if (at == std::string_view::npos) return {};
  return std::string(processPath.substr(0, at + 4));
}

std::string resolveAppName(std::string_view command, std::string_view processPath, std::string_view bundlePath) {
  if (!bundlePath.empty()) {
    std::string last = BaseName(bundlePath);
    return std::string(base::TrimSuffix(last, ".app"));
  }
  if (!processPath.empty()) return StripExtension(BaseName(processPath));
  return std::string(command);
}

std::optional<ProcessInfo> resolveWithLsof(const SocketIdentity& socket, const CommandRunner& run, int64_t own_pid) {
  auto listed = run(std::chrono::milliseconds(1500), "lsof", {"-nP", "-a", "-iTCP", "-sTCP:ESTABLISHED"});
  if (!listed.ok()) return std::nullopt;
  auto lines = base::Split(listed.output, "\n");
  if (lines.size() > 1) lines.erase(lines.begin());
  for (const auto& line : lines) {
    auto row = parseLsofRow(line);
    if (!row || row->pid == own_pid) continue;
    if (!matchesClientToProxy(row->name, socket.ClientPort, socket.ProxyPort)) continue;
    ProcessInfo info;
    info.PID = row->pid;
    info.ProcessPath =
        RunTrimmed(run, std::chrono::milliseconds(1000), "ps", {"-p", std::to_string(row->pid), "-o", "comm="});
    std::string bundle = findBundlePath(info.ProcessPath);
    info.AppName = resolveAppName(row->command, info.ProcessPath, bundle);
    if (!bundle.empty()) {
      std::string id = RunTrimmed(run, std::chrono::milliseconds(1000), "mdls",
                                  {"-raw", "-name", "kMDItemCFBundleIdentifier", bundle});
      if (id != "(null)") info.BundleID = id;
    }
    return info;
  }
  return std::nullopt;
}

uint64_t FindSocketInode(std::string_view table, int localPort, int remotePort) {
  bool header = true;
  for (const auto& line : base::Split(table, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    auto f = base::Fields(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[3] != "01") continue;
    auto port_of = [](std::string_view addr) -> int {
      size_t colon = addr.rfind(':');
      if (colon == std::string_view::npos) return -1;
      int v = 0;
      auto part = addr.substr(colon + 1);
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
      if (ec != std::errc() || p != part.data() + part.size()) return -1;
      return v;
    };
    if (port_of(f[1]) != localPort || port_of(f[2]) != remotePort) continue;
    auto inode = ParseDecimal(f[9]);
    if (inode && *inode > 0) return static_cast<uint64_t>(*inode);
  }
  return 0;
}

std::string DesktopEntryName(const std::vector<std::string>& dirs, std::string_view exe_name) {
  namespace fs = std::filesystem;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      std::istringstream in(ReadFile(it->path().string(), 64 * 1024));
      std::string line, name, exec;
      bool main_group = false;
      while (std::getline(in, line)) {
        std::string_view l = base::TrimSpace(line);
        if (l.starts_with("[")) {
          main_group = l == "[Desktop Entry]";
          continue;
        }
        if (!main_group) continue;
        if (l.starts_with("Name=") && name.empty()) name = l.substr(5);
        if (l.starts_with("Exec=") && exec.empty()) exec = l.substr(5);
      }
      auto words = base::Fields(exec);
      if (!words.empty() && !name.empty() && BaseName(words[0]) == exe_name) return name;
    }
  }
  return {};
}

std::optional<ProcessInfo> ResolveWithProc(const SocketIdentity& socket, const ProcTables& tables, int64_t own_pid) {
  uint64_t inode = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    inode = FindSocketInode(ReadFile(tables.proc_root + table, 16 * 1024 * 1024), socket.ClientPort, socket.ProxyPort);
    if (inode) break;
  }
  if (!inode) return std::nullopt;
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir(tables.proc_root.c_str());
  if (!proc) return std::nullopt;
  std::optional<int64_t> found;
  while (dirent* e = ::readdir(proc)) {
    auto pid = ParseDecimal(e->d_name);
    if (!pid || *pid == own_pid) continue;
    std::string fd_dir = tables.proc_root + "/" + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[128];
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), link, sizeof(link));
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == wanted) {
        found = *pid;
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  if (!found) return std::nullopt;
  ProcessInfo info;
  info.PID = *found;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(tables.proc_root + "/" + std::to_string(*found) + "/exe", ec);
  if (!ec) info.ProcessPath = exe.string();
  std::string exe_name =
      info.ProcessPath.empty()
          ? std::string(base::TrimSpace(ReadFile(tables.proc_root + "/" + std::to_string(*found) + "/comm", 256)))
          : BaseName(info.ProcessPath);
  // A program that was replaced on disk while running reads "x (deleted)".
  exe_name = std::string(base::TrimSuffix(exe_name, " (deleted)"));
  info.AppName = DesktopEntryName(tables.application_dirs, exe_name);
  if (info.AppName.empty()) info.AppName = exe_name;
  return info;
}

std::unique_ptr<ProcessResolver> newProcessResolver() {
#if defined(__APPLE__)
  return std::make_unique<ProcessResolver>(
      [](const SocketIdentity& s) { return resolveWithLsof(s, RunCommand, currentPID()); });
#elif defined(__linux__)
  ProcTables tables;
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) {
    tables.application_dirs.push_back(std::string(data_home) + "/applications");
  } else if (home && *home) {
    tables.application_dirs.push_back(std::string(home) + "/.local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  for (const auto& d : base::Split(dirs, ":")) {
    if (!d.empty()) tables.application_dirs.push_back(d + "/applications");
  }
  return std::make_unique<ProcessResolver>(
      [tables](const SocketIdentity& s) { return ResolveWithProc(s, tables, currentPID()); });
#else
  return nullptr;
#endif
}

}  // namespace quillon::capture
