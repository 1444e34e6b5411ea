// The user's bookmarked sites.
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "internal/model/favorite.h"
#include "internal/repository/favorite_repository.h"

namespace quillon::service {

class FavoriteService {
 public:
  explicit FavoriteService(repository::FavoriteRepository* repo) : repo_(repo) {}

  // Every favourite, in storage order.
  base::Result<std::vector<model::Favorite>> GetFavorites();
  // Gives an empty ID a new identifier, then stores the favourite (its
  // times filled in).
  base::Status AddFavorite(model::Favorite& favorite);
  // Deleting an identifier that does not exist succeeds.
  base::Status DeleteFavorite(const std::string& id);

 private:
  repository::FavoriteRepository* repo_;
};

}  // namespace quillon::service
