// Advanced settings of a plugin: the form the user interface shows, and
// saving after the checks of plugin_settings_validate.cpp.
#include "common/base/format.h"
#include "common/base/json.h"
#include "internal/logger/logger.h"
#include "internal/service/plugin_service.h"

namespace quillon::service {
namespace {

using base::OrderedJson;

struct ParsedConfig {
  OrderedJson schema;
  OrderedJson form_layout;  // null when absent or not an object
};

base::Result<ParsedConfig> ParseConfigSections(const std::string& text) {
  auto config = base::ParseOrderedJson(text);
  if (config && !config->is_object()) config = base::Fail("plugin config is not a JSON object");
  if (!config) return base::Fail(base::Wrap(config.error(), "failed to parse plugin config"));
  ParsedConfig out;
  auto schema = config->find("schema");
  if (schema == config->end() || !schema->is_object()) return base::Fail("plugin config missing schema section");
  out.schema = std::move(*schema);
  if (auto layout = config->find("formLayout"); layout != config->end() && layout->is_object()) {
    out.form_layout = std::move(*layout);
  }
  return out;
}

// The saved object, or an empty one when nothing usable is saved.
OrderedJson SavedSettings(const model::PluginEntity& row) {
  const std::string& text = row.AdvancedSettings;
  if (text.empty() || text == "{}") return OrderedJson::object();
  auto parsed = base::ParseOrderedJson(text);
  if (parsed && !parsed->is_object()) parsed = base::Fail("saved settings are not a JSON object");
  if (!parsed) {
    logger::Warn("Failed to parse user settings, using empty",
                 {logger::String("pluginID", row.ID), logger::Err(parsed.error())});
    return OrderedJson::object();
  }
  return std::move(*parsed);
}

}  // namespace

OrderedJson ToJson(const AdvancedSettingsResponse& r) {
  // The record keeps its field order; the objects inside come from maps and
  // are written with sorted keys.
  OrderedJson j = OrderedJson::object();
  j["pluginId"] = r.PluginID;
  j["schema"] = OrderedJson(base::Json(r.Schema));
  j["userSettings"] = OrderedJson(base::Json(r.UserSettings));
  j["mergedSettings"] = OrderedJson(base::Json(r.MergedSettings));
  j["formLayout"] = r.FormLayout.is_null() ? OrderedJson(nullptr) : OrderedJson(base::Json(r.FormLayout));
  return j;
}

base::Result<AdvancedSettingsResponse> PluginService::GetAdvancedSettings(const std::string& id,
                                                                          const std::string& lang) {
  auto row = repo_->FindByID(id);
  if (!row) return base::Fail(row.error());
  auto sections = ParseConfigSections(row->Config);
  if (!sections) return base::Fail(sections.error());

  AdvancedSettingsResponse out;
  out.PluginID = id;
  out.UserSettings = SavedSettings(*row);
  if (auto args = sections->schema.find("args"); args != sections->schema.end() && args->is_object()) {
    for (auto it = args->begin(); it != args->end(); ++it) {
      if (!it->is_object()) continue;
      if (auto saved = out.UserSettings.find(it.key()); saved != out.UserSettings.end()) {
        out.MergedSettings[it.key()] = *saved;
      } else if (auto def = it->find("default"); def != it->end()) {
        out.MergedSettings[it.key()] = *def;
      }
    }
  }
  auto table = TranslationTable(*row, lang);
  const i18n::Table* t = table ? &*table : nullptr;
  i18n::TranslateSchemaArgs(sections->schema, t);
  i18n::TranslateFormLayout(sections->form_layout, t);
  out.Schema = std::move(sections->schema);
  out.FormLayout = std::move(sections->form_layout);
  return out;
}

base::Status PluginService::UpdateAdvancedSettings(const std::string& id, const OrderedJson& settings,
                                                   SettingProblem* problem) {
  if (!settings.is_object()) return base::Fail("settings must be a JSON object");
  auto row = repo_->FindByID(id);
  if (!row) return base::Fail(row.error());
  auto sections = ParseConfigSections(row->Config);
  if (!sections) return base::Fail(sections.error());
  if (auto st = ValidateSettings(sections->schema, settings, problem); !st) return st;
  std::string text;
  try {
    // Sorted keys, as the stored object is a map.
    text = base::Json(settings).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Wrap(base::Error::New(e.what()), "failed to serialize settings"));
  }
  return repo_->UpdateAdvancedSettings(id, text);
}

}  // namespace quillon::service
