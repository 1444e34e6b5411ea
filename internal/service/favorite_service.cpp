/*
 * Forwards each call to a repository it does not own and returns the result as it comes;
 * AddFavorite first writes a missing ID into the caller's object.
 */
#include "internal/service/favorite_service.h"

#include "internal/pkg/idgen/idgen.h"

namespace quillon::service {

base::Result<std::vector<model::Favorite>> FavoriteService::GetFavorites() { return repo_->FindAll(); }

base::Status FavoriteService::AddFavorite(model::Favorite& favorite) {
  if (favorite.ID.empty()) favorite.ID = idgen::Generate();
  return repo_->Create(favorite);
}

base::Status FavoriteService::DeleteFavorite(const std::string& id) { return repo_->Delete(id); }

}  // namespace quillon::service
