// A favourite site as stored in the table "favorites".
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/model/timestamp.h"

namespace quillon::model {

struct Favorite {
  std::string ID;
  std::string Title;
  std::string URL;
  std::string Icon;
  Timestamp CreatedDate;
  Timestamp UpdatedDate;
};

// {"id", "title", "url", "icon"?, "createdAt", "updatedAt"}; "icon" is left
// out when empty.
base::OrderedJson ToJson(const Favorite& favorite);
base::Status FromJson(const base::OrderedJson& j, Favorite& favorite);
inline void to_json(base::OrderedJson& j, const Favorite& favorite) { j = ToJson(favorite); }

}  // namespace quillon::model
