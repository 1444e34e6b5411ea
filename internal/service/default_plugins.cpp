// The start-up repair of the default plugins against the default plugin
// repository, a directory of ZIP archives.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "deps/pkg/releaseversion/releaseversion.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/schema/schema.h"
#include "internal/service/plugin_service.h"

namespace quillon::service {
namespace fs = std::filesystem;

namespace {

// Types that may be installed from the repository without the user having them. None of them may
// also stand in the legacy list, or it would be deleted and installed afresh at each start.
constexpr std::string_view kDefaultTypes[] = {"quillon-core", "aria2", kPagesPluginType};
constexpr std::string_view kLegacyDefaultTypes[] = {"videva"};

// Ignores case, unlike the directory and config comparisons further down, which are exact.
bool ContainsFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return base::EqualFold(x, s); });
}

// Returns nullopt when the file cannot be opened or read. An empty file gives an empty string:
// copying no characters sets a fail bit on ss only, and just in.bad() is tested.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Brings both spellings to one form: "1.0.1" becomes "v1.0.1" and "v1.0.0" stays as it is.
std::string WithV(std::string_view v) { return v.starts_with('v') ? std::string(v) : "v" + std::string(v); }

// 1 when a is newer than b, by the release order when both are release
// versions, else by semantic-version precedence.
int CompareVersions(std::string_view a, std::string_view b) {
  std::string va = WithV(a), vb = WithV(b);
  auto order = releaseversion::Compare(va, vb);
  // The release order can disagree with semantic versioning: it puts "1.4.0-beta.2" after
  // "1.4.0-test.7", although "beta" sorts before "test". It therefore has to be asked first.
  if (order.comparable) return order.order;
  return releaseversion::CompareSemver(va, vb);
}

}  // namespace

// Failures in the steps are logged and the work goes on, so one bad archive or row does not hold
// up the rest; only the final reload can make the returned status an error.
base::Status PluginService::CheckDefaultPlugins(const std::string& repo_path) {
  // 1. Archives may install or update the default types and the types the
  //    user already has.
  std::vector<std::string> allowed(std::begin(kDefaultTypes), std::end(kDefaultTypes));
  // If the rows cannot be listed, only the built-in default types are eligible this time, and
  // other installed plugins get no update.
  if (auto rows = repo_->FindAll(); !rows) {
    logger::Warn("Failed to list installed plugins before bundled plugin repair", {logger::Err(rows.error())});
  } else {
    for (const auto& row : *rows) {
      std::string t(base::TrimSpace(row.Type));
      if (!t.empty() && !ContainsFold(allowed, t)) allowed.push_back(t);
    }
  }

  // Set when a legacy row was pruned or an archive applied, and leads to the reload at the end.
  // Removing an orphan directory does not set it, as no row referred to that directory.
  bool changed = false;
  // 2. Retired default plugins.
  for (std::string_view legacy : kLegacyDefaultTypes) {
    auto row = repo_->FindByType(std::string(legacy));
    if (!row) continue;
    logger::Info("Pruning legacy default plugin", {logger::String("type", std::string(legacy)),
                                                   logger::String("id", row->ID), logger::String("name", row->Name)});
    if (auto st = repo_->Delete(row->ID); !st) {
      logger::Warn("Failed to delete legacy default plugin row",
                   {logger::String("id", row->ID), logger::Err(st.error())});
      // The directory stays when its row could not be deleted, so a surviving row does not lose
      // its files.
      continue;
    }
    RemoveTypeDir(legacy, "Failed to remove legacy plugin directory");
    changed = true;
  }

  // 3. Directories without a row. Without the rows nothing is known to be
  //    an orphan, so the step is skipped then.
  if (auto rows = repo_->FindAll()) {
    std::error_code ec;
    fs::directory_iterator it(plugin_dir_, ec);
    if (!ec) {
      // Collected first and removed afterwards, because deleting entries during the iteration
      // would leave it unspecified what the iterator still reports.
      std::vector<fs::path> orphans;
      for (const auto& entry : it) {
        std::error_code dir_ec;
        if (!entry.is_directory(dir_ec)) continue;
        std::string name = entry.path().filename().string();
        // An exact match: a directory "Aria2" counts as an orphan beside a row of type "aria2".
        bool known = std::any_of(rows->begin(), rows->end(), [&](const auto& r) { return r.Type == name; });
        if (!known) orphans.push_back(entry.path());
      }
      for (const auto& dir : orphans) {
        logger::Warn("Removing orphan plugin directory with no DB row", {logger::String("dir", dir.string())});
        std::error_code rm_ec;
        fs::remove_all(dir, rm_ec);
        if (rm_ec) {
          logger::Warn("Failed to remove orphan plugin directory",
                       {logger::String("dir", dir.string()), logger::String("error", rm_ec.message())});
        }
      }
    }
  }

  // 4., 5. The repository's archives in name order.
  if (!repo_path.empty()) {
    logger::Info("Checking default plugins from repo", {logger::String("path", repo_path)});
    std::error_code ec;
    fs::directory_iterator it(repo_path, ec);
    // A missing or unreadable repository simply means there are no archives; it is not an error.
    if (!ec) {
      std::vector<fs::directory_entry> entries;
      for (const auto& entry : it) entries.push_back(entry);
      // Directory iteration has no defined order. Sorting makes the result repeatable when two
      // archives carry the same type: the later name is applied only if its version is newer.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
      logger::Info("Found entries in repo", {logger::Int("count", static_cast<long long>(entries.size()))});
      for (const auto& entry : entries) {
        std::error_code dir_ec;
        if (entry.is_directory(dir_ec)) continue;
        std::string name = entry.path().filename().string();
        // The length test comes first because size() - 4 would wrap around for a shorter name.
        // "BBDOWN.ZIP" is accepted too.
        if (name.size() < 4 || !base::EqualFold(std::string_view(name).substr(name.size() - 4), ".zip")) continue;
        std::string path = entry.path().string();
        logger::Infof("Found potential default plugin zip: %s", path);
        auto bytes = ReadWhole(path);
        if (!bytes) {
          logger::Warn("Failed to read default plugin zip",
                       {logger::String("path", path), logger::Err(base::ErrnoError("open " + path, errno))});
          continue;
        }
        logger::Info("Installing default plugin from zip", {logger::String("path", path)});
        auto result = installDefaultPluginFromZip(*bytes, allowed);
        if (!result) {
          logger::Warn("Failed to install default plugin from zip",
                       {logger::String("path", path), logger::Err(result.error())});
        } else if (*result) {
          logger::Info("Default plugin updated", {logger::String("path", path)});
          changed = true;
        }
      }
    }
  }

  // 6.
  if (changed) return reloadPlugins();
  return base::Ok();
}

// Returns true when the archive was installed or applied, false when there was nothing to do, and
// an error when it is unusable. A type without a row is installed, a damaged directory is
// rewritten whatever the version, and a healthy one is rewritten only for a newer version.
base::Result<bool> PluginService::installDefaultPluginFromZip(std::string_view bytes,
                                                              const std::vector<std::string>& allowed_types) {
  auto archive = PluginArchive::Open(bytes, options_.max_extracted_bytes);
  if (!archive) return base::Fail(archive.error());
  if (!archive->ConfigText()) return base::Fail("config.json not found");
  auto config = schema::ParsePluginConfig(*archive->ConfigText());
  if (!config) return base::Fail(config.error());
  // Not an error: the archive merely belongs to a plugin that is neither a default nor installed.
  if (!ContainsFold(allowed_types, config->Type)) return false;

  auto existing = repo_->FindByType(config->Type);
  if (!existing) {
    // Handles a default whose type changed while its name stayed: a row "Core" of type "old-core"
    // gives way to an archive "Core" of type "quillon-core". A row of the same name whose type is
    // still allowed is left alone.
    if (auto stale = repo_->FindByName(config->Name); stale && !ContainsFold(allowed_types, stale->Type)) {
      logger::Info("Removing stale default plugin row replaced by a renamed default",
                   {logger::String("staleType", stale->Type), logger::String("newType", config->Type),
                    logger::String("name", config->Name)});
      if (auto st = repo_->Delete(stale->ID); !st) {
        logger::Warn("Failed to delete stale default plugin row",
                     {logger::String("id", stale->ID), logger::Err(st.error())});
      } else {
        RemoveTypeDir(stale->Type, "Failed to remove stale plugin directory");
      }
    }
    auto st = installPlugin(bytes);
    if (!st) return base::Fail(st.error());
    return true;
  }

  // The installed directory's health.
  std::string reason;
  std::string expected_config;
  if (auto dir = TypeDir(config->Type)) {
    expected_config = *dir + "/config.json";
    auto on_disk_text = ReadWhole(expected_config);
    if (!on_disk_text) {
      reason = "config.json not readable";
    } else if (auto on_disk = schema::ParsePluginConfig(*on_disk_text); !on_disk) {
      reason = "config.json not parseable";
    } else if (on_disk->Type != config->Type) {
      reason = base::Sprintf("config.json Type mismatch (disk=%q, zip=%q)", on_disk->Type, config->Type);
    }
  } else {
    return base::Fail(base::Sprintf("invalid plugin type %q: it must be one directory name", config->Type));
  }

  // The installed version is taken from the row's stored config text. Stored 2.0.0 against an
  // archive with 1.9.9 compares below zero and equal versions give zero; both leave the plugin
  // untouched. A stored config that cannot be parsed offers no version, so the archive is applied.
  if (reason.empty()) {
    auto stored = schema::ParsePluginConfig(existing->Config);
    if (stored) {
      if (CompareVersions(config->Version, stored->Version) <= 0) {
        logger::Debug("Default plugin already up-to-date or newer, skipping",
                      {logger::String("name", existing->Name), logger::String("currentVersion", stored->Version),
                       logger::String("newVersion", config->Version)});
        return false;
      }
      logger::Info("Updating default plugin from zip",
                   {logger::String("name", existing->Name), logger::String("oldVersion", stored->Version),
                    logger::String("newVersion", config->Version)});
    } else {
      logger::Warn("Default plugin row has unparseable Config; rewriting from zip",
                   {logger::String("name", existing->Name)});
    }
  } else {
    logger::Warn("Default plugin's on-disk directory is unhealthy; forcing re-extract",
                 {logger::String("name", existing->Name), logger::String("type", config->Type),
                  logger::String("expectedConfig", expected_config), logger::String("reason", reason)});
  }
  return UpdateFromArchive(*existing, *archive, *config);
}

// Callers must have checked that the archive has a config text and that the type gives a
// directory, since both are dereferenced here untested. The row is saved before the files are
// replaced, so a later failure returns an error with the row already updated; if config.json is
// then missing, the health check extracts again at the next start.
base::Result<bool> PluginService::UpdateFromArchive(model::PluginEntity& existing, const PluginArchive& archive,
                                                    const schema::PluginConfig& config) {
  // Only what the archive defines is copied. The identifier, name, enabled state, match rules and
  // advanced settings keep the values in existing, which preserves the user's choices.
  existing.Description = config.Description;
  existing.Type = config.Type;
  existing.Version = config.Version;
  existing.Author = config.Author;
  existing.Homepage = config.Homepage;
  existing.BinName = config.BinName;
  existing.ScriptPath = config.Script;
  // The raw text is stored, not a re-serialised form, so the row equals the extracted config.json
  // byte for byte.
  existing.Config = *archive.ConfigText();
  if (auto st = repo_->Update(existing); !st) return base::Fail(st.error());

  std::string dir = *TypeDir(config.Type);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Not fatal: create_directories accepts a directory that still exists, and the extraction then
  // writes into it.
  if (ec) {
    logger::Warn("Failed to clean up plugin directory before update",
                 {logger::String("dir", dir), logger::String("error", ec.message())});
  }
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Sprintf("create plugin directory %s: %s", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  if (auto st = archive.ExtractTo(dir); !st) return base::Fail(st.error());
  if (auto st = reloadPlugins(); !st) return base::Fail(st.error());
  return true;
}

}  // namespace quillon::service
