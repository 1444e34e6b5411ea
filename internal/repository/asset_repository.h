// Media files known to the engine, in the table "assets". Lookups that find
// nothing return the error ErrRecordNotFound.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "internal/model/asset.h"
#include "internal/repository/db.h"

namespace quillon::repository {

class AssetRepository {
 public:
  explicit AssetRepository(DB* db) : db_(db) {}

  // Fills an empty ID and empty times, then inserts.
  base::Status Create(model::Asset& asset);
  base::Result<model::Asset> FindByID(const std::string& id);
  // The asset with exactly that path; the lowest ID when several.
  base::Result<model::Asset> FindByPath(const std::string& path);

  // The rest of what the asset service needs from its store.
  // In storage order.
  base::Result<std::vector<model::Asset>> FindAll();
  // The assets an automation run produced, in storage order.
  base::Result<std::vector<model::Asset>> FindByCreatedByRunID(const std::string& run_id);
  // Writes every field by ID (a zero creation time keeps the stored one),
  // inserting the asset when no row has that ID.
  base::Status Save(model::Asset& asset);

 private:
  DB* db_;
};

}  // namespace quillon::repository
