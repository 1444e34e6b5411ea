// The scheduler's view of a task and the payloads of the task events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/model/download.h"

namespace quillon::model {

// Topics of the task-event bus.
inline constexpr std::string_view kTopicTaskStart = "task.start";
inline constexpr std::string_view kTopicTaskReady = "task.ready";
inline constexpr std::string_view kTopicTaskProgress = "task.progress";
inline constexpr std::string_view kTopicTaskMessage = "task.message";
inline constexpr std::string_view kTopicTaskSuccess = "task.success";
inline constexpr std::string_view kTopicTaskFailed = "task.failed";
inline constexpr std::string_view kTopicTaskStopped = "task.stopped";

struct TaskInfo {
  TaskID ID;
  DownloadType Type;
  std::string URL;
  std::string Name;
  std::string Status;  // "waiting", "downloading", "success", "failed", "stopped"
  double Percent = 0;
  std::string Speed;
  bool IsLive = false;
  std::string Error;  // omitted from JSON when empty
};

struct TaskSuccessPayload {
  TaskID ID;
  std::string FilePath;    // omitted from JSON when empty
  std::string OutputName;  // omitted from JSON when empty
};

struct TaskFailedPayload {
  TaskID ID;
  std::optional<base::Error> Err;  // carried, never serialised
};

base::OrderedJson ToJson(const TaskInfo& t);
base::OrderedJson ToJson(const TaskSuccessPayload& p);
base::OrderedJson ToJson(const TaskFailedPayload& p);

}  // namespace quillon::model
