// Random identifiers for stored records.
#pragma once

#include <string>
#include <string_view>

namespace quillon::idgen {

inline constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr size_t kLength = 10;

// A new identifier: kLength characters, each drawn independently and
// uniformly from kAlphabet with the secure random source of common/base.
std::string Generate();

}  // namespace quillon::idgen
