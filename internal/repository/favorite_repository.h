// Favourite sites in the table "favorites" (deleted for good).
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "internal/model/favorite.h"
#include "internal/repository/db.h"

namespace quillon::repository {

class FavoriteRepository {
 public:
  explicit FavoriteRepository(DB* db) : db_(db) {}

  // In storage order.
  base::Result<std::vector<model::Favorite>> FindAll();
  // Fills an empty ID and empty times, then inserts.
  base::Status Create(model::Favorite& favorite);
  base::Status Delete(const std::string& id);

 private:
  DB* db_;
};

}  // namespace quillon::repository
