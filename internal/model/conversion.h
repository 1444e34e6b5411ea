// A format conversion as stored in the table "conversions".
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/model/timestamp.h"

namespace quillon::model {

struct Conversion {
  std::string ID;
  std::string Name;
  std::string Path;  // the source file
  std::string OutputFormat;
  std::string Quality;
  std::string OutputPath;
  Timestamp CreatedDate;
  Timestamp UpdatedDate;
};

struct ConversionPagination {
  int Page = 0;
  int PageSize = 0;
};

// {"id", "name"?, "path", "outputFormat"?, "quality"?, "outputPath"?,
//  "createdDate", "updatedDate"}; keys marked ? are left out when empty.
base::OrderedJson ToJson(const Conversion& conversion);
base::Status FromJson(const base::OrderedJson& j, Conversion& conversion);
inline void to_json(base::OrderedJson& j, const Conversion& conversion) { j = ToJson(conversion); }

}  // namespace quillon::model
