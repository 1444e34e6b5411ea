/*
 * Turns the three favourites routes into calls on the favourite service. Each route with a body
 * first binds it through the schema that BindSchemaOf gives for the request type, then calls the
 * service and answers with either its result or an error code of its own. The handlers keep
 * nothing between requests; the service pointer is the only thing they share.
 */
#include "internal/api/handler/favorite_handler.h"

#include "common/httpx/bind.h"
#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {
namespace {

struct AddFavoriteRequest {
  std::string Title;
  std::string URL;
  std::string Icon;
};
// The pointer argument only selects the overload by type and is never read. The schema is a
// static, built on the first call.
const httpx::BindSchema<AddFavoriteRequest>& BindSchemaOf(const AddFavoriteRequest*) {
  static const auto schema = httpx::BindSchema<AddFavoriteRequest>("AddFavoriteRequest")
                                 .Field("title", &AddFavoriteRequest::Title, httpx::kRequired)
                                 .Field("url", &AddFavoriteRequest::URL, httpx::kRequired)
                                 .Field("icon", &AddFavoriteRequest::Icon);
  // Returning a reference is fine because the static lives until the program ends.
  return schema;
}

struct DeleteFavoriteRequest {
  std::string ID;
};
const httpx::BindSchema<DeleteFavoriteRequest>& BindSchemaOf(const DeleteFavoriteRequest*) {
  static const auto schema = httpx::BindSchema<DeleteFavoriteRequest>("DeleteFavoriteRequest")
                                 .Field("id", &DeleteFavoriteRequest::ID, httpx::kRequired);
  return schema;
}

}  // namespace

void FavoriteHandler::GetFavorites(httpx::Request& req, httpx::ResponseWriter& w) {
  auto favorites = service_->GetFavorites();
  if (!favorites) {
    AppError(req, w, apperror::kGetFavoritesFailed, favorites.error());
    return;
  }
  // Starts as an array, so with no favourites the client gets [] and not null.
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& f : *favorites) list.push_back(model::ToJson(f));
  OK(w, std::move(list));
}

void FavoriteHandler::AddFavorite(httpx::Request& req, httpx::ResponseWriter& w) {
  AddFavoriteRequest body;
  // On false BindBody has already answered, so the handler must not write again.
  if (!BindBody(req, w, body)) return;
  model::Favorite favorite;
  favorite.Title = body.Title;
  favorite.URL = body.URL;
  favorite.Icon = body.Icon;
  if (auto st = service_->AddFavorite(favorite); !st) {
    AppError(req, w, apperror::kAddFavoriteFailed, st.error());
    return;
  }
  // Serialized after the service call, from the same object that was passed to it.
  OK(w, model::ToJson(favorite));
}

void FavoriteHandler::DeleteFavorite(httpx::Request& req, httpx::ResponseWriter& w) {
  DeleteFavoriteRequest body;
  if (!BindBody(req, w, body)) return;
  if (auto st = service_->DeleteFavorite(body.ID); !st) {
    AppError(req, w, apperror::kDeleteFavoriteFailed, st.error());
    return;
  }
  OK(w, nullptr);
}

void FavoriteHandler::Register(httpx::RouterGroup& group) {
  group.POST("/favorites/list", Route(this, &FavoriteHandler::GetFavorites));
  group.POST("/favorites/add", Route(this, &FavoriteHandler::AddFavorite));
  group.POST("/favorites/delete", Route(this, &FavoriteHandler::DeleteFavorite));
}

}  // namespace quillon::handler
