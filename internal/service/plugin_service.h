// Keeps three things in step: the plugin rows, the package directories
// below the plugins directory (type T lives in <pluginDir>/T), and the
// plugin manager's loaded plugins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"
#include "internal/model/plugin_entity.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugin/manager.h"
#include "internal/repository/plugin_repository.h"
#include "internal/service/plugin_service_archive.h"

namespace quillon::httpx {
class Client;
}

namespace quillon::service {

// "quillon-core", "aria2" and "quillon-pages": never deleted, listed first.
bool IsDefaultPluginType(std::string_view type);
// The video pages plugin: its rules take every http(s) URL, so detection
// asks it after every other plugin.
inline constexpr std::string_view kPagesPluginType = "quillon-pages";
inline constexpr std::string_view kRegexRulePrefix = "regex:";

// True when a URL matches one rule: "regex:" and an RE2 pattern searched
// anywhere (a pattern that does not compile never matches), otherwise a
// case-sensitive substring.
bool MatchRule(std::string_view rule, std::string_view url);

struct PluginServiceOptions {
  // Bytes a plugin archive may inflate to (a larger one is refused).
  uint64_t max_extracted_bytes = kMaxPluginArchiveExtractedBytes;
  // Bytes read at most from an import URL.
  uint64_t max_download_bytes = uint64_t{512} << 20;
};

// The settings form of one plugin: its argument definitions and form layout
// (translated), the saved values and the values a download would use.
struct AdvancedSettingsResponse {
  std::string PluginID;
  nlohmann::ordered_json Schema = nlohmann::ordered_json::object();
  nlohmann::ordered_json UserSettings = nlohmann::ordered_json::object();
  nlohmann::ordered_json MergedSettings = nlohmann::ordered_json::object();
  nlohmann::ordered_json FormLayout;  // null when the package has none
};
// {"pluginId", "schema", "userSettings", "mergedSettings", "formLayout"}.
nlohmann::ordered_json ToJson(const AdvancedSettingsResponse& r);

// The setting a refused set of settings failed on, and why in words a user
// can act on ("must be between 1 and 32").
struct SettingProblem {
  std::string Field;
  std::string Reason;
};

// Checks submitted settings against the definitions of "schema"."args";
// the first failure is returned (and described in problem, when given).
// Keys no argument declares are accepted.
base::Status ValidateSettings(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& settings,
                              SettingProblem* problem = nullptr);

struct PluginList {
  int64_t Total = 0;
  std::vector<model::PluginEntity> List;
};

class PluginService {
 public:
  PluginService(repository::PluginRepository* repo, plugin::Manager* manager, std::string plugin_dir,
                PluginServiceOptions options = {});
  ~PluginService();
  PluginService(const PluginService&) = delete;
  PluginService& operator=(const PluginService&) = delete;

  // Start-up repair of the default plugins from the archives in repo_path
  // (may be empty): legacy and orphan removal, missing defaults installed,
  // damaged ones re-extracted, older ones updated; one reload at the end
  // when anything changed.
  base::Status CheckDefaultPlugins(const std::string& repo_path);

  // Installs a package from url when it is not empty (fetched with GET,
  // redirects followed), else from archive.
  base::Status ImportPlugin(std::optional<std::string_view> archive, std::string_view url);
  // Installs the package archive in the file open at fd (an upload kept on
  // disk); the descriptor stays the caller's.
  base::Status ImportPluginFile(int fd);
  // Removes a non-default plugin: its row, its directory, then reloads.
  base::Status DeletePlugin(const std::string& id);
  // Stores the flag and reloads.
  base::Status SetPluginEnabled(const std::string& id, bool enabled);
  // Stores the rules as a JSON array; no reload, no validation.
  base::Status UpdateMatchRules(const std::string& id, const std::vector<std::string>& rules);
  // The type of the first enabled plugin (in storage order) with a rule
  // matching url, the video pages plugin only when no other matches; empty
  // when none matches.
  base::Result<std::string> DetectPluginType(std::string_view url);
  // The name of the first disabled plugin, other than the video pages one
  // that takes any page, with a rule matching url; empty when none has.
  base::Result<std::string> DisabledPluginFor(std::string_view url);
  // One page of plugins (page from 1), translated for lang ("en", "zh"),
  // with scripts and deletable flags filled in, "aria2", "quillon-core" and
  // "quillon-pages" first.
  base::Result<PluginList> GetPlugins(int page, int page_size, const std::string& lang);
  // The settings form of a plugin, translated for lang ("en", "zh").
  base::Result<AdvancedSettingsResponse> GetAdvancedSettings(const std::string& id, const std::string& lang);
  // Validates settings (a JSON object) and stores them in place of the
  // saved ones; the next download reads them.
  base::Status UpdateAdvancedSettings(const std::string& id, const nlohmann::ordered_json& settings,
                                      SettingProblem* problem = nullptr);
  // The loaded plugin of exactly this type, or nullptr.
  plugin::PluginPtr GetPlugin(std::string_view type) const;

  // The translation table of a plugin for lang: from its stored Config,
  // else from the config.json in its directory; none for "zh".
  std::optional<i18n::Table> TranslationTable(const model::PluginEntity& plugin, const std::string& lang) const;

  // One default archive against the installed plugins: first install,
  // health check, version comparison, update keeping the user's choices.
  // Types outside allowed_types are left alone. True when anything changed.
  base::Result<bool> installDefaultPluginFromZip(std::string_view bytes, const std::vector<std::string>& allowed_types);

  const std::string& PluginDir() const { return plugin_dir_; }

 private:
  base::Status installPlugin(std::string_view bytes);
  base::Status InstallArchive(const PluginArchive& archive);
  base::Status reloadPlugins();
  // <pluginDir>/type, or none when type is no plain directory name.
  std::optional<std::string> TypeDir(std::string_view type) const;
  void RemoveTypeDir(std::string_view type, std::string_view failure_message) const;
  base::Result<bool> UpdateFromArchive(model::PluginEntity& existing, const PluginArchive& archive,
                                       const schema::PluginConfig& config);

  repository::PluginRepository* repo_;
  plugin::Manager* manager_;
  std::string plugin_dir_;
  PluginServiceOptions options_;
  std::unique_ptr<httpx::Client> client_;
};

}  // namespace quillon::service
