#include "internal/service/plugin_service.h"

#include <re2/re2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base/format.h"
#include "common/base/json.h"
#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/schema/schema.h"
#include "internal/pkg/idgen/idgen.h"

namespace quillon::service {
namespace fs = std::filesystem;

namespace {

// True for a name that stands for exactly one directory entry.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string MatchRulesText(const std::vector<std::string>& rules) {
  if (rules.empty()) return "null";
  return base::Json(rules).dump();
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::ErrnoError("read " + path, errno));
  return ss.str();
}

int ListRank(const std::string& type) {
  std::string t = base::ToLower(type);
  if (t == "aria2") return 0;
  if (t == "quillon-core") return 1;
  if (t == kPagesPluginType) return 2;
  return 3;
}

}  // namespace

bool IsDefaultPluginType(std::string_view type) {
  return base::EqualFold(type, "quillon-core") || base::EqualFold(type, "aria2") ||
         base::EqualFold(type, kPagesPluginType);
}

bool MatchRule(std::string_view rule, std::string_view url) {
  if (rule.starts_with(kRegexRulePrefix)) {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(rule.substr(kRegexRulePrefix.size()), opts);
    return re.ok() && RE2::PartialMatch(url, re);
  }
  return url.find(rule) != std::string_view::npos;
}

PluginService::PluginService(repository::PluginRepository* repo, plugin::Manager* manager, std::string plugin_dir,
                             PluginServiceOptions options)
    : repo_(repo),
      manager_(manager),
      plugin_dir_(std::move(plugin_dir)),
      options_(options),
      client_(std::make_unique<httpx::Client>()) {}

PluginService::~PluginService() = default;

std::optional<std::string> PluginService::TypeDir(std::string_view type) const {
  if (!IsPlainName(type)) return std::nullopt;
  return (fs::path(plugin_dir_) / std::string(type)).string();
}

void PluginService::RemoveTypeDir(std::string_view type, std::string_view failure_message) const {
  auto dir = TypeDir(type);
  if (!dir) {
    logger::Error(failure_message, {logger::String("dir", std::string(type)),
                                    logger::String("error", "plugin type is not a plain directory name")});
    return;
  }
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) logger::Warn(failure_message, {logger::String("dir", *dir), logger::String("error", ec.message())});
}

base::Status PluginService::reloadPlugins() {
  auto rows = repo_->FindAll();
  if (!rows) return base::Fail(rows.error());
  plugin::EnabledTypes enabled;
  for (const auto& row : *rows) {
    if (row.Enabled) enabled[row.Type] = true;
  }
  return manager_->LoadPlugins(enabled);
}

base::Status PluginService::installPlugin(std::string_view bytes) {
  auto archive = PluginArchive::Open(bytes, options_.max_extracted_bytes);
  if (!archive) return base::Fail(archive.error());
  return InstallArchive(*archive);
}

base::Status PluginService::InstallArchive(const PluginArchive& archive) {
  if (!archive.ConfigText()) return base::Fail("config.json not found in plugin archive");
  const std::string& text = *archive.ConfigText();
  auto config = schema::ParsePluginConfig(text);
  if (!config) return base::Fail(base::WrapWith("invalid config.json: " + config.error().Message(), config.error()));
  auto dir = TypeDir(config->Type);
  if (!dir) return base::Fail(base::Sprintf("invalid plugin type %q: it must be one directory name", config->Type));

  auto same_name = repo_->FindByName(config->Name);
  if (same_name) return base::Fail("plugin with this name already exists");
  if (!base::Is(same_name.error(), repository::ErrRecordNotFound())) return base::Fail(same_name.error());
  // A package may not take over an installed type under a new name: its
  // files would replace that plugin's program. Types are compared without
  // letter case, as a case-insensitive disk would.
  auto rows = repo_->FindAll();
  if (!rows) return base::Fail(rows.error());
  for (const auto& existing : *rows) {
    if (base::EqualFold(existing.Type, config->Type)) {
      return base::Fail(base::Sprintf("plugin of type %q is already installed", existing.Type));
    }
  }

  // The files go to a staging folder first; only a complete extraction is
  // moved into place, and any failure removes both the folder and the row.
  std::error_code ec;
  fs::create_directories(plugin_dir_, ec);
  std::string staging = (fs::path(plugin_dir_) / ".import-XXXXXX").string();
  if (::mkdtemp(staging.data()) == nullptr) {
    return base::Fail(base::ErrnoError("create plugin staging directory in " + plugin_dir_, errno));
  }
  auto drop_staging = [&] { fs::remove_all(staging, ec); };
  ::chmod(staging.c_str(), 0755);
  if (auto st = archive.ExtractTo(staging); !st) {
    drop_staging();
    return st;
  }

  model::PluginEntity row;
  row.ID = idgen::Generate();
  row.Name = config->Name;
  row.Description = config->Description;
  row.Type = config->Type;
  row.Version = config->Version;
  row.Author = config->Author;
  row.Homepage = config->Homepage;
  row.BinName = config->BinName;
  row.ScriptPath = config->Script;
  row.Config = text;
  row.MatchRules = MatchRulesText(config->DefaultMatches);
  row.Enabled = true;
  row.AdvancedSettings = "{}";
  if (auto st = repo_->Create(row); !st) {
    drop_staging();
    return st;
  }

  // A folder no row owns (left by an earlier failure) gives way.
  fs::remove_all(*dir, ec);
  if (::rename(staging.c_str(), dir->c_str()) != 0) {
    auto err = base::ErrnoError("install plugin directory " + *dir, errno);
    drop_staging();
    if (auto st = repo_->Delete(row.ID); !st) {
      logger::Error("Failed to remove the row of a failed import",
                    {logger::String("id", row.ID), logger::Err(st.error())});
    }
    return base::Fail(err);
  }
  return reloadPlugins();
}

base::Status PluginService::ImportPlugin(std::optional<std::string_view> archive, std::string_view url) {
  if (!url.empty()) {
    // The download is kept on disk as it arrives, never whole in memory.
    auto file = AnonymousFile::Create(plugin_dir_);
    if (!file) return base::Fail(file.error());
    httpx::ClientRequest req;
    req.url = std::string(url);
    uint64_t received = 0;
    auto resp = client_->Stream(
        req, [](const httpx::ClientResponse&) { return base::Ok(); },
        [&](std::string_view piece) -> base::Status {
          received += piece.size();
          if (received > options_.max_download_bytes) {
            return base::Fail(
                base::Sprintf("plugin archive at %s is larger than %d bytes", url, options_.max_download_bytes));
          }
          return file->Write(piece);
        });
    if (!resp) return base::Fail(resp.error());
    return ImportPluginFile(file->fd());
  }
  if (!archive) return base::Fail("no file or url provided");
  return installPlugin(*archive);
}

base::Status PluginService::ImportPluginFile(int fd) {
  auto archive = PluginArchive::OpenFile(fd, options_.max_extracted_bytes);
  if (!archive) return base::Fail(archive.error());
  return InstallArchive(*archive);
}

base::Status PluginService::DeletePlugin(const std::string& id) {
  auto row = repo_->FindByID(id);
  if (!row) return base::Fail(row.error());
  if (IsDefaultPluginType(row->Type)) return base::Fail("cannot delete default plugins");
  if (auto st = repo_->Delete(row->ID); !st) return st;
  RemoveTypeDir(row->Type, "Failed to remove plugin files");
  return reloadPlugins();
}

base::Status PluginService::SetPluginEnabled(const std::string& id, bool enabled) {
  if (auto st = repo_->UpdateEnabled(id, enabled); !st) return st;
  return reloadPlugins();
}

base::Status PluginService::UpdateMatchRules(const std::string& id, const std::vector<std::string>& rules) {
  return repo_->UpdateMatchRules(id, base::Json(rules).dump());
}

namespace {

// A plugin's stored match rules; a row whose rules are not a list of
// strings is logged and matches nothing.
std::vector<std::string> MatchRulesOf(const model::PluginEntity& row) {
  std::vector<std::string> rules;
  if (row.MatchRules.empty()) return rules;
  auto parsed = base::ParseJson(row.MatchRules);
  std::string problem;
  if (!parsed) {
    problem = parsed.error().Message();
  } else if (parsed->is_array()) {
    for (const auto& r : *parsed) {
      if (!r.is_string()) {
        problem = "json: cannot unmarshal " + std::string(base::JsonKindName(r)) + " into a string";
        break;
      }
      rules.push_back(r.get<std::string>());
    }
  } else if (!parsed->is_null()) {
    problem = "json: cannot unmarshal " + std::string(base::JsonKindName(*parsed)) + " into a list of strings";
  }
  if (!problem.empty()) {
    logger::Error("Failed to unmarshal match rules", {logger::String("plugin", row.Name), logger::String("error", problem)});
    return {};
  }
  return rules;
}

bool MatchesAnyRule(const model::PluginEntity& row, std::string_view url) {
  for (const auto& rule : MatchRulesOf(row)) {
    if (MatchRule(rule, url)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> PluginService::DetectPluginType(std::string_view url) {
  auto rows = repo_->FindAllEnabled();
  if (!rows) return base::Fail(rows.error());
  // The pages plugin takes whatever is left: a page. Asked first, it would
  // take direct files and streams from their plugins.
  std::stable_partition(rows->begin(), rows->end(),
                        [](const model::PluginEntity& row) { return !base::EqualFold(row.Type, kPagesPluginType); });
  for (const auto& row : *rows) {
    if (MatchesAnyRule(row, url)) return row.Type;
  }
  return std::string();
}

base::Result<std::string> PluginService::DisabledPluginFor(std::string_view url) {
  auto rows = repo_->FindAll();
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    if (row.Enabled || base::EqualFold(row.Type, kPagesPluginType)) continue;
    if (MatchesAnyRule(row, url)) return row.Name;
  }
  return std::string();
}

std::optional<i18n::Table> PluginService::TranslationTable(const model::PluginEntity& plugin,
                                                           const std::string& lang) const {
  if (lang == "zh") return std::nullopt;
  if (auto stored = base::ParseOrderedJson(plugin.Config)) {
    if (auto table = i18n::TableFromConfig(*stored, lang)) return table;
  }
  auto dir = TypeDir(plugin.Type);
  if (!dir) return std::nullopt;
  auto text = ReadFile(*dir + "/config.json");
  if (!text) return std::nullopt;
  auto on_disk = base::ParseOrderedJson(*text);
  if (!on_disk) return std::nullopt;
  return i18n::TableFromConfig(*on_disk, lang);
}

base::Result<PluginList> PluginService::GetPlugins(int page, int page_size, const std::string& lang) {
  auto found = repo_->FindWithPagination(page, page_size);
  if (!found) return base::Fail(found.error());
  PluginList out;
  out.Total = found->Total;
  out.List = std::move(found->Items);
  for (auto& row : out.List) {
    row.IsDeletable = !IsDefaultPluginType(row.Type);
    if (!row.ScriptPath.empty()) {
      auto dir = TypeDir(row.Type);
      std::string path = (fs::path(plugin_dir_) / row.Type / row.ScriptPath).string();
      base::Result<std::string> text = base::Fail("script path must name a file in the plugin directory");
      if (dir && IsPlainName(row.ScriptPath)) text = ReadFile(*dir + "/" + row.ScriptPath);
      if (text) {
        row.Script = std::move(*text);
      } else {
        logger::Warn("Failed to read plugin script", {logger::String("path", path), logger::Err(text.error())});
      }
    }
    auto table = TranslationTable(row, lang);
    const i18n::Table* t = table ? &*table : nullptr;
    if (auto name = i18n::Lookup(t, "name")) row.Name = *name;
    if (auto description = i18n::Lookup(t, "description")) row.Description = *description;
  }
  std::stable_sort(out.List.begin(), out.List.end(), [](const model::PluginEntity& a, const model::PluginEntity& b) {
    return ListRank(a.Type) < ListRank(b.Type);
  });
  return out;
}

plugin::PluginPtr PluginService::GetPlugin(std::string_view type) const { return manager_->GetByType(type); }

}  // namespace quillon::service
