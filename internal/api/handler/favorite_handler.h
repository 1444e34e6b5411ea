// The favourite routes below /api/v1/favorites.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/service/favorite_service.h"

namespace quillon::handler {

class FavoriteHandler {
 public:
  explicit FavoriteHandler(service::FavoriteService* service) : service_(service) {}

  void GetFavorites(httpx::Request& req, httpx::ResponseWriter& w);
  void AddFavorite(httpx::Request& req, httpx::ResponseWriter& w);
  void DeleteFavorite(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  service::FavoriteService* service_;
};

}  // namespace quillon::handler
