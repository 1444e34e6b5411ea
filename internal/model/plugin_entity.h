// A downloader plugin as stored in the table "plugins".
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/model/timestamp.h"

namespace quillon::model {

struct PluginEntity {
  std::string ID;  // supplied by the caller
  std::string Name;
  std::string Description;
  std::string Type;
  std::string Version;
  std::string Author;
  std::string Homepage;
  std::string BinName;
  std::string ScriptPath;
  std::string Script;  // not stored
  std::string Config;
  bool Enabled = false;
  std::string MatchRules;
  std::string AdvancedSettings;  // the column defaults to "{}"
  bool IsDeletable = false;      // not stored
  Timestamp CreatedDate;
  Timestamp UpdatedDate;
};

// Every field, always written, in field order; the times as "createdAt"
// and "updatedAt".
base::OrderedJson ToJson(const PluginEntity& plugin);
base::Status FromJson(const base::OrderedJson& j, PluginEntity& plugin);
inline void to_json(base::OrderedJson& j, const PluginEntity& plugin) { j = ToJson(plugin); }

}  // namespace quillon::model
