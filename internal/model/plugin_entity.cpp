#include "internal/model/plugin_entity.h"

#include "internal/model/record_json.h"

namespace quillon::model {

base::OrderedJson ToJson(const PluginEntity& plugin) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = plugin.ID;
  j["name"] = plugin.Name;
  j["description"] = plugin.Description;
  j["type"] = plugin.Type;
  j["version"] = plugin.Version;
  j["author"] = plugin.Author;
  j["homepage"] = plugin.Homepage;
  j["binName"] = plugin.BinName;
  j["scriptPath"] = plugin.ScriptPath;
  j["script"] = plugin.Script;
  j["config"] = plugin.Config;
  j["enabled"] = plugin.Enabled;
  j["matchRules"] = plugin.MatchRules;
  j["advancedSettings"] = plugin.AdvancedSettings;
  j["isDeletable"] = plugin.IsDeletable;
  j["createdAt"] = plugin.CreatedDate;
  j["updatedAt"] = plugin.UpdatedDate;
  return j;
}

base::Status FromJson(const base::OrderedJson& j, PluginEntity& plugin) {
  return DecodeFields(j, {{"id", &plugin.ID},
                          {"name", &plugin.Name},
                          {"description", &plugin.Description},
                          {"type", &plugin.Type},
                          {"version", &plugin.Version},
                          {"author", &plugin.Author},
                          {"homepage", &plugin.Homepage},
                          {"binName", &plugin.BinName},
                          {"scriptPath", &plugin.ScriptPath},
                          {"script", &plugin.Script},
                          {"config", &plugin.Config},
                          {"enabled", &plugin.Enabled},
                          {"matchRules", &plugin.MatchRules},
                          {"advancedSettings", &plugin.AdvancedSettings},
                          {"isDeletable", &plugin.IsDeletable}});
}

}  // namespace quillon::model
