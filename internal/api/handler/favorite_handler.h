// The favourite routes below /api/v1/favorites.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/service/favorite_service.h"

namespace quillon::handler {

class FavoriteHandler final : public Family {
 public:
  explicit FavoriteHandler(service::FavoriteService* service) : service_(service) {}
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;

  void GetFavorites(httpx::Request& req, httpx::ResponseWriter& w);
  void AddFavorite(httpx::Request& req, httpx::ResponseWriter& w);
  void DeleteFavorite(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  service::FavoriteService* service_;
};

}  // namespace quillon::handler
