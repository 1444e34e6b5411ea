// A small reader of XML property lists (what `security trust-settings-export`
// and `plutil -extract ... xml1` print), built on expat.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::capture {

struct PlistValue {
  // Element name: "dict", "array", "string", "integer", "real", "data",
  // "date", "true" or "false".
  std::string kind;
  // Trimmed text for scalar kinds; the element name for "true" and "false".
  std::string text;
  std::map<std::string, PlistValue> dict;
  std::vector<PlistValue> array;

  const PlistValue* Find(const std::string& key) const;
};

// Decodes the root value: the first element that is not "plist". Syntax
// errors, a premature end, unsupported elements, DTD entity declarations and
// nesting deeper than kMaxPlistDepth are errors.
base::Result<PlistValue> DecodePlist(std::string_view data);

inline constexpr int kMaxPlistDepth = 128;

// Standard Base64 of a "data" value, white space ignored.
base::Result<std::string> DecodePlistData(const PlistValue& value);

}  // namespace quillon::capture
