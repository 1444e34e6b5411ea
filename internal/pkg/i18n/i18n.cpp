#include "internal/pkg/i18n/i18n.h"

#include "common/base/strings.h"

namespace quillon::i18n {
namespace {

void ReplaceText(nlohmann::ordered_json& obj, const char* field, const Table* table, const std::string& key) {
  auto it = obj.find(field);
  if (it == obj.end() || !it->is_string()) return;
  if (auto text = Lookup(table, key)) *it = *text;
}

}  // namespace

std::string ParseLang(std::string_view accept_language) {
  std::string_view first = accept_language.substr(0, accept_language.find(','));
  first = base::TrimSpace(first);
  if (first.starts_with("en") && !first.starts_with("zh")) return "en";
  return "zh";
}

std::optional<Table> TableFromConfig(const nlohmann::ordered_json& config, const std::string& lang) {
  if (!config.is_object()) return std::nullopt;
  auto i18n = config.find("i18n");
  if (i18n == config.end() || !i18n->is_object()) return std::nullopt;
  auto entry = i18n->find(lang);
  if (entry == i18n->end() || !entry->is_object()) return std::nullopt;
  Table table;
  for (auto it = entry->begin(); it != entry->end(); ++it) {
    if (it->is_string()) table[it.key()] = it->get<std::string>();
  }
  return table;
}

std::optional<std::string> Lookup(const Table* table, const std::string& key) {
  if (!table) return std::nullopt;
  auto it = table->find(key);
  if (it == table->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void TranslateSchemaArgs(nlohmann::ordered_json& schema, const Table* table) {
  if (!table || !schema.is_object()) return;
  auto args = schema.find("args");
  if (args == schema.end() || !args->is_object()) return;
  for (auto it = args->begin(); it != args->end(); ++it) {
    if (!it->is_object()) continue;
    ReplaceText(*it, "label", table, it.key() + ".label");
    ReplaceText(*it, "description", table, it.key() + ".description");
  }
}

void TranslateFormLayout(nlohmann::ordered_json& layout, const Table* table) {
  if (!table || !layout.is_object()) return;
  auto groups = layout.find("groups");
  if (groups == layout.end() || !groups->is_array()) return;
  for (auto& group : *groups) {
    if (!group.is_object()) continue;
    std::string id;
    if (auto id_it = group.find("id"); id_it != group.end() && id_it->is_string()) id = id_it->get<std::string>();
    ReplaceText(group, "label", table, id + ".label");
    ReplaceText(group, "description", table, id + ".description");
  }
}

}  // namespace quillon::i18n
