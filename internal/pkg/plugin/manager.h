// The loaded downloader plugins, by type: each package directory under the
// plugins directory, validated, with its console patterns compiled.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "internal/pkg/downloader/parser/line_parser.h"
#include "internal/pkg/downloader/schema/schema.h"

namespace quillon::plugin {

// Made once per successful load and never changed; a download keeps the
// record it started with across reloads.
struct Plugin {
  schema::PluginConfig Config;
  std::string Dir;         // the package directory
  std::string BinPath;     // Dir joined with binName
  std::string ScriptPath;  // Dir joined with script, or empty
  parser::LineParser LineParser;
};

using PluginPtr = std::shared_ptr<const Plugin>;

// Types mapped to whether they are enabled.
using EnabledTypes = std::map<std::string, bool>;

// Loads one package directory: nullptr without error when enabled_types is
// given and the package's type is not enabled in it (checked before any
// validation).
base::Result<PluginPtr> LoadPackage(const std::string& dir, const std::optional<EnabledTypes>& enabled_types);

class Manager {
 public:
  explicit Manager(std::string plugins_dir);

  // Rescans the plugins directory and replaces the loaded set as a whole.
  // Without enabled_types every valid package loads; with it, only packages
  // whose type maps to true (an empty set loads nothing). A package that
  // fails is logged and left out. A missing directory keeps the current set
  // and is no error; any other listing error is returned.
  base::Status LoadPlugins(const std::optional<EnabledTypes>& enabled_types = std::nullopt);

  // The plugin serving exactly this type, or nullptr.
  PluginPtr GetByType(std::string_view type) const;
  // Every loaded plugin, in no particular order.
  std::vector<PluginPtr> GetAll() const;

 private:
  const std::string dir_;
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, PluginPtr> plugins_ GUARDED_BY(mu_);
};

}  // namespace quillon::plugin
