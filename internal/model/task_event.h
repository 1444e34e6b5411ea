// The scheduler's view of a task and the payloads of the task events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/base/topic.h"
#include "internal/model/download.h"

namespace quillon::model {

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

// The file a stopped live recording closed: a stop is how a recording ends,
// so the task keeps its status "stopped" and records the file.
struct TaskRecordedPayload {
  TaskID ID;
  std::string FilePath;
};

struct TaskFailedPayload {
  TaskID ID;
  std::optional<base::Error> Err;  // carried, never serialised
};

// Topics of the task-event bus and their payloads.
inline constexpr base::Topic<TaskID> kTopicTaskStart{"task.start"};
inline constexpr base::Topic<ProgressEvent> kTopicTaskReady{"task.ready"};
inline constexpr base::Topic<ProgressEvent> kTopicTaskProgress{"task.progress"};
inline constexpr base::Topic<MessageEvent> kTopicTaskMessage{"task.message"};
inline constexpr base::Topic<TaskSuccessPayload> kTopicTaskSuccess{"task.success"};
inline constexpr base::Topic<TaskFailedPayload> kTopicTaskFailed{"task.failed"};
inline constexpr base::Topic<TaskID> kTopicTaskStopped{"task.stopped"};
// Published just before kTopicTaskStopped for a live recording that reported
// its file.
inline constexpr base::Topic<TaskRecordedPayload> kTopicTaskRecorded{"task.recorded"};

base::OrderedJson ToJson(const TaskInfo& t);
base::OrderedJson ToJson(const TaskSuccessPayload& p);
base::OrderedJson ToJson(const TaskFailedPayload& p);

}  // namespace quillon::model
