#include "internal/model/favorite.h"

#include "internal/model/record_json.h"

namespace quillon::model {

base::OrderedJson ToJson(const Favorite& favorite) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = favorite.ID;
  j["title"] = favorite.Title;
  j["url"] = favorite.URL;
  PutIfNotEmpty(j, "icon", favorite.Icon);
  j["createdAt"] = favorite.CreatedDate;
  j["updatedAt"] = favorite.UpdatedDate;
  return j;
}

base::Status FromJson(const base::OrderedJson& j, Favorite& favorite) {
  return DecodeFields(
      j, {{"id", &favorite.ID}, {"title", &favorite.Title}, {"url", &favorite.URL}, {"icon", &favorite.Icon}});
}

}  // namespace quillon::model
