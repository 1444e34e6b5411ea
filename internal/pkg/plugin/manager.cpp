/*
 * Turns package directories on disk into shared, read-only plugin records and serves them by type.
 * LoadPackage parses one config.json, applies the enabled filter, checks that the files it names
 * exist and compiles the console patterns. LoadPlugins runs it over the sorted subdirectories
 * without holding the lock, gathers the results in a local map and swaps that map in under the
 * writer lock. GetByType and GetAll take the reader lock and hand out shared pointers, so a record
 * outlives the reload that drops it.
 */
#include "internal/pkg/plugin/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/base/format.h"
#include "internal/logger/logger.h"

namespace quillon::plugin {
namespace {

namespace fs = std::filesystem;
using PluginMap = std::unordered_map<std::string, PluginPtr>;

// Lexical join as path/filepath.Join does it: no trailing separator.
std::string JoinPath(const std::string& dir, const std::string& name) {
  // Works on the text alone, so the path need not exist: "/p" and "a/../dl" give "/p/dl". The loop
  // below strips the slash that normalising leaves after "/p" and "sub/", but keeps a bare "/".
  std::string joined = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// "<op> <path>: <reason>", wrapping ErrNotExist when the file is missing.
base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::ErrnoError(std::string(op) + " " + path, err);
}

base::Result<std::string> ReadFile(const std::string& path) {
  // A failed stream open need not set errno, so a value left by an earlier call is cleared first;
  // if it is still 0 afterwards, ENOENT is reported.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(PathError("open", path, errno ? errno : ENOENT));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return base::Fail(PathError("read", path, errno ? errno : EIO));
  return content.str();
}

base::Status Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<PluginPtr> LoadPackage(const std::string& dir, const std::optional<EnabledTypes>& enabled) {
  auto text = ReadFile(JoinPath(dir, "config.json"));
  if (!text) return base::Fail(base::WrapWith("failed to read config.json: " + text.error().Message(), text.error()));
  auto cfg = schema::ParsePluginConfig(*text);
  if (!cfg) return base::Fail(base::WrapWith("failed to parse config.json: " + cfg.error().Message(), cfg.error()));

  // The type is known only after parsing, so an unparsable package is an error even when a filter
  // is given. A type absent from the map counts as disabled: with {"aria2": true}, a "bbdown"
  // package gives nullptr even if its binary is missing.
  if (enabled) {
    auto it = enabled->find(cfg->Type);
    if (it == enabled->end() || !it->second) {
      logger::Debug("Plugin skipped (disabled)", {logger::String("type", cfg->Type)});
      return nullptr;
    }
  }
  if (cfg->Type.empty()) return base::Fail("plugin type is required");
  if (cfg->BinName.empty()) return base::Fail("binary name is required");

  std::string bin_path = JoinPath(dir, cfg->BinName);
  if (auto st = Stat(bin_path); !st) {
    return base::Fail(base::WrapWith("binary not found at " + bin_path + ": " + st.error().Message(), st.error()));
  }
  std::string script_path;
  if (!cfg->Script.empty()) {
    script_path = JoinPath(dir, cfg->Script);
    if (auto st = Stat(script_path); !st) {
      return base::Fail(base::WrapWith("script not found at " + script_path + ": " + st.error().Message(), st.error()));
    }
  }
  auto line_parser = parser::NewLineParser(cfg->Schema.ConsoleReg);
  if (!line_parser) {
    return base::Fail(base::WrapWith(
        "failed to compile consoleReg for plugin " + base::Quote(cfg->Type) + ": " + line_parser.error().Message(),
        line_parser.error()));
  }

  // The config is moved into the record here, so whatever reads *cfg has to stay above this line.
  return PluginPtr(std::make_shared<Plugin>(
      Plugin{std::move(*cfg), dir, std::move(bin_path), std::move(script_path), std::move(*line_parser)}));
}

Manager::Manager(std::string plugins_dir) : dir_(std::move(plugins_dir)) {}

base::Status Manager::LoadPlugins(const std::optional<EnabledTypes>& enabled_types) {
  logger::Info("Loading plugins", {logger::String("pluginDir", dir_)});

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    logger::Warn("Plugins directory does not exist", {logger::String("dir", dir_)});
    return base::Ok();
  }
  if (ec) return base::Fail("open " + dir_ + ": " + ec.message());
  // On failure increment(ec) makes the iterator equal to the end, so the loop can stop with ec
  // set; the check after it keeps a partial listing from replacing the loaded set.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate code, so an entry whose status cannot be read is passed over without ending the
    // scan.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail("readdir " + dir_ + ": " + ec.message());
  // Directory order is unspecified; sorting makes the winner among packages of one type the same
  // on each scan.
  std::sort(names.begin(), names.end());

  PluginMap loaded;
  for (const std::string& name : names) {
    std::string dir = JoinPath(dir_, name);
    auto plugin = LoadPackage(dir, enabled_types);
    if (!plugin) {
      logger::Error("Failed to load plugin", {logger::String("dir", dir), logger::Err(plugin.error())});
      continue;
    }
    if (!*plugin) continue;  // not enabled
    const Plugin& p = **plugin;
    logger::Debug("Plugin loaded", {logger::String("name", p.Config.Name), logger::String("type", p.Config.Type),
                                    logger::String("bin", p.BinPath)});
    loaded[p.Config.Type] = std::move(*plugin);  // a later directory of the same type wins
  }

  size_t count = loaded.size();
  {
    base::WriterLock lock(mu_);
    // Afterwards loaded holds the previous set, which is why the count is taken above. It is
    // destroyed on return, once the lock is released.
    plugins_.swap(loaded);
  }
  logger::Info("Plugins loaded", {logger::Int("count", static_cast<long long>(count))});
  return base::Ok();
}

PluginPtr Manager::GetByType(std::string_view type) const {
  base::ReaderLock lock(mu_);
  auto it = plugins_.find(std::string(type));
  // The shared pointer is copied while the lock is held, so a reload cannot free the record in
  // between.
  return it == plugins_.end() ? nullptr : it->second;
}

std::vector<PluginPtr> Manager::GetAll() const {
  base::ReaderLock lock(mu_);
  std::vector<PluginPtr> out;
  out.reserve(plugins_.size());
  for (const auto& [type, plugin] : plugins_) out.push_back(plugin);
  return out;
}

}  // namespace quillon::plugin
