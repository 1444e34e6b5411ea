// The plugin package description, config.json: how to call the plugin's
// downloader program and how to read its console output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::schema {

// Regular expressions (RE2 syntax) that classify console lines; an empty
// pattern is not used.
struct ConsoleReg {
  std::string Percent{};
  std::string Speed{};
  std::string Error{};
  std::string Start{};
  std::string IsLive{};
  std::string Destination{};
};

// One value of "schema"."args".
struct ArgDef {
  std::string Type;           // "string", "number", "boolean", "file", "enum", ...
  base::OrderedJson Default;  // null when the definition has none (or null)
  std::optional<int64_t> Index;
  // The whole definition as written, for the settings form and its
  // validation ("label", "required", "min", "pattern", ...).
  base::OrderedJson Raw;

  bool HasDefault() const { return !Default.is_null(); }
};

struct Schema {
  std::string Type;
  std::map<std::string, ArgDef> Args;  // by argument name, in byte order
  schema::ConsoleReg ConsoleReg;
};

struct PluginConfig {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Version;
  std::string Author;
  std::string BinName;
  std::string Script;
  std::string Description;
  std::string Homepage;
  std::vector<std::string> DefaultMatches;
  schema::Schema Schema;
  // Passed through untouched (null when absent): the settings form layout and
  // the translations by language code.
  base::OrderedJson FormLayout;
  base::OrderedJson I18n;
};

// Decodes config.json. Keys are matched without letter case (of several
// spellings of one key the last wins), unknown keys are ignored, null leaves
// a field empty, and a value of the wrong JSON kind (a fractional "index"
// included) fails the whole text.
base::Result<PluginConfig> ParsePluginConfig(std::string_view text);

}  // namespace quillon::schema
