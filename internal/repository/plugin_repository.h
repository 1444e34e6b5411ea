// Downloader plugins in the table "plugins". Lookups that find nothing
// return the error ErrRecordNotFound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "internal/model/plugin_entity.h"
#include "internal/repository/db.h"
#include "internal/repository/query.h"

namespace quillon::repository {

class PluginRepository {
 public:
  explicit PluginRepository(DB* db) : db_(db) {}

  // Inserts with the caller's ID; empty times become now and empty advanced
  // settings the column default "{}".
  base::Status Create(model::PluginEntity& plugin);
  // Writes every stored field by ID (a zero creation time keeps the stored
  // one), inserting the plugin when no row has that ID.
  base::Status Update(model::PluginEntity& plugin);
  base::Status Delete(const std::string& id);

  // In storage order.
  base::Result<std::vector<model::PluginEntity>> FindAll();
  base::Result<std::vector<model::PluginEntity>> FindAllEnabled();
  base::Result<Page<model::PluginEntity>> FindWithPagination(int page, int page_size);
  // The match with the lowest ID, or ErrRecordNotFound.
  base::Result<model::PluginEntity> FindByID(const std::string& id);
  base::Result<model::PluginEntity> FindByName(const std::string& name);
  base::Result<model::PluginEntity> FindByType(const std::string& type);

  base::Status UpdateEnabled(const std::string& id, bool enabled);
  base::Status UpdateMatchRules(const std::string& id, std::string_view rules);
  base::Status UpdateAdvancedSettings(const std::string& id, std::string_view settings);

 private:
  DB* db_;
};

}  // namespace quillon::repository
