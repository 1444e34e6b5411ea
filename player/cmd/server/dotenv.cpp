/*
 * Turns .env text into name and value pairs and puts them into the process environment. LoadDotEnv
 * reads the whole file and passes it to ParseDotEnv, which checks each name with ValidName and
 * decodes each value with ParseValue. One nullopt from a line discards every pair, so the
 * environment is touched only after the full text has parsed.
 */
#include "player/cmd/server/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/base/strings.h"

namespace quillon::player {
namespace {

bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool OnlyCommentLeft(std::string_view rest) {
  rest = base::TrimSpace(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> ParseValue(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    // The search starts behind the opening quote and takes the first quote it meets, so a
    // single-quoted value cannot contain one. For 'ab' close is 3 and the value is the 2
    // characters from index 1.
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos || !OnlyCommentLeft(v.substr(close + 1))) return std::nullopt;
    return std::string(v.substr(1, close - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return OnlyCommentLeft(v.substr(i + 1)) ? std::optional<std::string>(out) : std::nullopt;
      // The escaped character is consumed here, so \" does not reach the closing-quote test above.
      // A backslash at the very end has nothing to escape; it is added as it is and the loop then
      // ends without a closing quote.
      if (c == '\\' && i + 1 < v.size()) {
        char e = v[++i];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          default:
            out += e;  // \" \\ and anything else stand for themselves
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;  // no closing quote
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // A # counts as a comment only after a blank: a#b stays whole, while "some value # a comment"
    // is cut at index 11 and trimmed below to "some value". The test i > 0 keeps v[i - 1] in
    // range.
    if (v[i] == '#' && i > 0 && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(base::TrimSpace(v));
}

}  // namespace

std::optional<EnvPairs> ParseDotEnv(std::string_view text) {
  EnvPairs pairs;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // The blank is part of the prefix, so "export=1" still defines a variable named export.
    if (line.starts_with("export ")) line = base::TrimSpace(line.substr(7));
    // The first = splits the line and later ones belong to the value: WITH_EQ=a=b gives "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = base::TrimSpace(line.substr(0, eq));
    if (!ValidName(name)) return std::nullopt;
    std::optional<std::string> value = ParseValue(line.substr(eq + 1));
    if (!value) return std::nullopt;
    pairs.emplace_back(std::string(name), std::move(*value));
  }
  return pairs;
}

void LoadDotEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  std::optional<EnvPairs> pairs = ParseDotEnv(text.str());
  if (!pairs) return;
  // With overwrite 0 a variable that exists wins even if it is empty, and of two lines with the
  // same name the first one counts. setenv must not run while other threads read the environment,
  // so this belongs before any thread is started.
  for (const auto& [name, value] : *pairs) setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace quillon::player
