// String helpers the packages keep needing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::base {

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Removes every leading and trailing character contained in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);

// ASCII case-insensitive equality, as header and key matching need.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool ContainsFold(std::string_view s, std::string_view needle);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Splits on every occurrence of sep; an empty s gives one empty element,
// like Go's strings.Split.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace quillon::base
