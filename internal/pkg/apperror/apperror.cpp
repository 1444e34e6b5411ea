#include "internal/pkg/apperror/apperror.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/base/json.h"
#include "common/base/strings.h"
#include "internal/pkg/apperror/embedded.h"
#include "internal/pkg/apperror/language.h"

namespace quillon::apperror {
namespace {

constexpr std::string_view kBaseLanguage = "en-US";

using Messages = std::map<std::string, std::string, std::less<>>;

// Language name (the file name without ".json") to its messages.
const std::map<std::string, Messages, std::less<>>& Catalogue() {
  static const auto* catalogue = [] {
    auto* out = new std::map<std::string, Messages, std::less<>>();
    for (const auto& file : detail::kEmbeddedFiles) {
      auto parsed = base::ParseJson(file.bytes);
      if (!parsed || !parsed->is_object()) {
        std::fprintf(stderr, "apperror: the built-in message file %.*s is broken\n", static_cast<int>(file.name.size()),
                     file.name.data());
        std::abort();
      }
      Messages& messages = (*out)[std::string(base::TrimSuffix(file.name, ".json"))];
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (it.value().is_string()) messages[it.key()] = it.value().get<std::string>();
      }
    }
    if (!out->count("zh-CN") || !out->count("en-US")) {
      std::fprintf(stderr, "apperror: the built-in message files are missing\n");
      std::abort();
    }
    return out;
  }();
  return *catalogue;
}

std::string_view Lookup(std::string_view lang, const std::string& key) {
  const auto& cat = Catalogue();
  auto l = cat.find(lang);
  if (l == cat.end()) return {};
  auto m = l->second.find(key);
  return m == l->second.end() ? std::string_view() : std::string_view(m->second);
}

}  // namespace

void Init() { (void)Catalogue(); }

std::string_view MatchLanguage(std::string_view accept_language) {
  auto ranges = ParseAcceptLanguage(accept_language);
  if (!ranges) return {};
  for (const LanguageRange& r : *ranges) {
    std::string primary = base::ToLower(r.tag.substr(0, r.tag.find_first_of("-_")));
    // Chinese in any script or region reads the Simplified text better
    // than the English one; "cmn" is Mandarin's own code.
    if (primary == "zh" || primary == "cmn") return "zh-CN";
    if (primary == "en") return "en-US";
  }
  return {};
}

std::string GetMessage(int code, std::string_view lang) {
  std::string key = std::to_string(code);
  std::string_view chosen = MatchLanguage(lang);
  std::string_view message;
  if (!chosen.empty() && chosen != kBaseLanguage) message = Lookup(chosen, key);
  if (message.empty()) message = Lookup(kBaseLanguage, key);
  if (message.empty()) return "Unknown Error";
  return std::string(message);
}

}  // namespace quillon::apperror
