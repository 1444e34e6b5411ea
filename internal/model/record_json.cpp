#include "internal/model/record_json.h"

#include <limits>

namespace quillon::model {

namespace {

base::Error KindError(const base::OrderedJson& value, std::string_view key, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += base::JsonKindName(value);
  msg += " into field \"";
  msg += key;
  msg += "\" of type ";
  msg += want;
  return base::Error::New(std::move(msg));
}

}  // namespace

void PutIfNotEmpty(base::OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

base::Status DecodeFields(const base::OrderedJson& j, std::initializer_list<JsonField> fields) {
  if (!j.is_object()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::JsonKindName(j)) + " into an object");
  }
  for (const JsonField& field : fields) {
    const base::OrderedJson* value = base::FindKeyFold(j, field.key);
    if (value == nullptr || value->is_null()) continue;
    if (auto* s = std::get_if<std::string*>(&field.target)) {
      if (!value->is_string()) return base::Fail(KindError(*value, field.key, "string"));
      **s = value->get<std::string>();
    } else if (auto* b = std::get_if<bool*>(&field.target)) {
      if (!value->is_boolean()) return base::Fail(KindError(*value, field.key, "bool"));
      **b = value->get<bool>();
    } else if (auto* i = std::get_if<int64_t*>(&field.target)) {
      if (value->is_number_integer()) {
        **i = value->get<int64_t>();
      } else if (value->is_number_unsigned() &&
                 value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        **i = static_cast<int64_t>(value->get<uint64_t>());
      } else {
        return base::Fail(KindError(*value, field.key, "int64"));
      }
    }
  }
  return base::Ok();
}

}  // namespace quillon::model
