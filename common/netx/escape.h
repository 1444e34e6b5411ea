// Percent-encoding with the rules of each URL component.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace quillon::netx {

enum class Encoding {
  kPath,         // a whole path: "/" stays, "?" is escaped
  kPathSegment,  // one segment: "/", ";", ",", "?" are escaped
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,  // a query key or value: space becomes "+"
  kFragment,
};

// Escapes every byte that component mode requires, as "%XX" (upper case).
std::string Escape(std::string_view s, Encoding mode);
// Decodes "%XX" escapes (and "+" as a space for kQueryComponent). A broken
// escape is the error `invalid URL escape "%zz"`.
base::Result<std::string> Unescape(std::string_view s, Encoding mode);

// One path segment: letters, digits and - _ . ~ $ & + : = @ stay, every
// other byte becomes "%XX".
inline std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
inline base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }
inline std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
inline base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }

// True when s may stand as the already-escaped form of a component.
bool ValidEncoded(std::string_view s, Encoding mode);

// "a=1&b=x%20y&a=2" as decoded pairs in their order. Pieces that do not
// decode are skipped; the first such failure is reported beside the result.
struct QueryValues {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string first_error;  // empty when every piece decoded

  // The first value of key, or empty.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace quillon::netx
