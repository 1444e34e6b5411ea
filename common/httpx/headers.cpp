/*
 * Fields sit in one vector in the order added, and lookups scan it linearly. A repeated name stays
 * as separate entries. Views handed out point into the stored strings and last only until the
 * fields change.
 */
#include "common/httpx/headers.h"

#include <algorithm>

#include "common/base/strings.h"
#include "common/netx/header.h"

namespace quillon::httpx {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del erases before Add copies, so value must not view a field of this name; the new field lands
  // at the end.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(netx::CanonicalHeaderKey(name), std::string(value));
}

void Headers::AddRaw(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

}  // namespace quillon::httpx
