// JSON helpers shared by the stored records: keys left out when empty, and
// decoding that matches keys without letter case and leaves a field alone
// when its key is missing or null.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::model {

// Sets key to value unless value is empty.
void PutIfNotEmpty(base::OrderedJson& j, const char* key, const std::string& value);

// One decodable field: its JSON key and where the value goes.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*> target;
};

// Decodes the listed fields of a JSON object. A value of the wrong kind is
// an error naming the key; fields not listed (timestamps, for one) are
// never touched.
base::Status DecodeFields(const base::OrderedJson& j, std::initializer_list<JsonField> fields);

}  // namespace quillon::model
