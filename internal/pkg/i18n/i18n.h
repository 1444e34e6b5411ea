// Translation of plugin forms: the packages' own texts are Chinese, and a
// package may carry tables for other languages in its "i18n" object.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::i18n {

// A translation table: key ("name", "<arg>.label", "<group>.description") to text.
using Table = std::map<std::string, std::string>;

// "en" when the first entry of an Accept-Language value is an English tag,
// otherwise "zh" (also for an empty header).
std::string ParseLang(std::string_view accept_language);

// The table of lang from a package description's "i18n" object: its string
// values, when "i18n" and "i18n".<lang> are objects; nothing otherwise.
std::optional<Table> TableFromConfig(const nlohmann::ordered_json& config, const std::string& lang);

// Replaces string labels and descriptions of the schema's argument
// definitions by non-empty table entries "<arg>.label" / "<arg>.description".
void TranslateSchemaArgs(nlohmann::ordered_json& schema, const Table* table);
// Likewise for the "groups" of a form layout, keyed by each group's "id".
void TranslateFormLayout(nlohmann::ordered_json& layout, const Table* table);

// The non-empty entry for key, or nothing.
std::optional<std::string> Lookup(const Table* table, const std::string& key);

}  // namespace quillon::i18n
