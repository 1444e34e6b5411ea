// A download task as stored in the table "download_tasks".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/model/timestamp.h"

namespace quillon::model {

// A plugin type: "quillon-core", "aria2", "bbdown" or an imported plugin's.
using DownloadType = std::string;
// "ready", "waiting", "downloading", "success", "failed" or "stopped".
using TaskStatus = std::string;

inline constexpr std::string_view TaskStatusReady = "ready";
inline constexpr std::string_view TaskStatusWaiting = "waiting";
inline constexpr std::string_view TaskStatusDownloading = "downloading";
inline constexpr std::string_view TaskStatusSuccess = "success";
inline constexpr std::string_view TaskStatusFailed = "failed";
inline constexpr std::string_view TaskStatusStopped = "stopped";

struct DownloadTask {
  std::string ID;
  std::string Name;
  DownloadType Type;
  std::string URL;
  std::string Folder;
  std::string Headers;
  bool IsLive = false;
  TaskStatus Status;
  std::string FilePath;
  std::string Log;
  // Set when the task is (softly) deleted; absent for live tasks.
  std::optional<Timestamp> ArchivedAt;
  Timestamp CreatedDate;
  Timestamp UpdatedDate;
  // Why the last run failed; set with the "failed" status, cleared when the
  // task starts again. Never taken from a request body.
  std::string Error;
  // The format the user chose for a video page (a format id from
  // media/formats, "hls-405"); empty leaves the plugin's own selection.
  std::string Format;
  // The folder the last run wrote into (absolute); empty before the first.
  // Kept in the store only: a changed download folder or task folder must
  // not take a partial download out of a resume's reach.
  std::string RunDir;
};

struct DownloadTaskPagination {
  int Page = 0;
  int PageSize = 0;
  std::vector<TaskStatus> Statuses;
  // Only tasks whose name or URL holds this text (letter case of ASCII
  // ignored); empty for all.
  std::string Search;
};

// {"id", "name", "type", "url", "folder"?, "headers"?, "isLive", "status",
//  "filePath"?, "log"?, "archivedAt"?, "createdAt", "updatedAt"}; keys marked
// ? are left out when empty or absent.
base::OrderedJson ToJson(const DownloadTask& task);
// Reads the text and flag fields; the times are left as they are.
base::Status FromJson(const base::OrderedJson& j, DownloadTask& task);
inline void to_json(base::OrderedJson& j, const DownloadTask& task) { j = ToJson(task); }

}  // namespace quillon::model
