// A media file known to the engine, as stored in the table "assets".
#pragma once

#include <cstdint>
#include <string>

#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/model/timestamp.h"

namespace quillon::model {

using AssetType = std::string;        // "video", "audio", "image", "subtitle", "archive", "text"
using AssetSourceType = std::string;  // "download", "imported", "automation-output"
using AssetCreatedBy = std::string;   // "download", "import", "automation"

struct Asset {
  std::string ID;
  AssetType Type;
  AssetSourceType SourceType;
  std::string Path;
  std::string Checksum;
  int64_t Size = 0;
  std::string MimeType;
  std::string DisplayName;
  AssetCreatedBy CreatedBy;
  std::string CreatedByRunID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

// {"id", "type", "sourceType", "path", "checksum"?, "size"?, "mimeType"?,
//  "displayName"?, "createdBy", "createdByRunId"?, "createdAt", "updatedAt"};
// keys marked ? are left out when empty (size: when 0).
base::OrderedJson ToJson(const Asset& asset);
base::Status FromJson(const base::OrderedJson& j, Asset& asset);
inline void to_json(base::OrderedJson& j, const Asset& asset) { j = ToJson(asset); }

}  // namespace quillon::model
