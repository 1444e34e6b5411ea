/*
 * Builds the JSON answer for one page of stored tasks: the result overload wraps the paging
 * numbers around a list made by calling the per-task overload on each item, in List order.
 */
#include "internal/service/task_views.h"

namespace quillon::service {

base::OrderedJson ToJson(const DownloadTaskWithFile& item) {
  base::OrderedJson j = model::ToJson(item.Task);
  j["type"] = "";
  j["exist"] = item.Exists;
  // Without a file or asset the key is left out instead of being sent empty, so readers must
  // accept its absence.
  if (!item.File.empty()) j["file"] = item.File;
  if (!item.AssetID.empty()) j["assetId"] = item.AssetID;
  return j;
}

base::OrderedJson ToJson(const DownloadTaskResult& r) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& item : r.List) list.push_back(ToJson(item));
  return base::OrderedJson{{"total", r.Total}, {"page", r.Page}, {"pageSize", r.PageSize}, {"list", std::move(list)}};
}

}  // namespace quillon::service
