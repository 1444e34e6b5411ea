// The JSON views of stored tasks as tasks/list answers them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "internal/model/download_task.h"

namespace quillon::service {

struct DownloadTaskWithFile {
  model::DownloadTask Task;
  bool Exists = false;
  std::string File;
  std::string AssetID;
};
// Every task field ("type" as an empty string), then "exist", "file"?,
// "assetId"?.
base::OrderedJson ToJson(const DownloadTaskWithFile& item);

struct DownloadTaskResult {
  int64_t Total = 0;
  int Page = 0;
  int PageSize = 0;
  std::vector<DownloadTaskWithFile> List;
};
base::OrderedJson ToJson(const DownloadTaskResult& r);

}  // namespace quillon::service
