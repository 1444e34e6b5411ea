// The ".env" file: NAME=value lines that fill in environment variables the
// caller has not set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::player {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a .env text in file order, or nothing when any line is
// malformed. Blank lines and "#" comments are skipped; "export " before a
// name is allowed; values may be single-quoted (literal), double-quoted
// (with \n \t \r \" \\ escapes) or bare (trimmed, " #" starts a comment).
std::optional<EnvPairs> ParseDotEnv(std::string_view text);

// Reads path and sets each variable that is not already in the environment.
// A missing or malformed file changes nothing.
void LoadDotEnv(const std::string& path = ".env");

}  // namespace quillon::player
