// Per-task log files: <baseDir>/<task id>.log, plain text, one line per
// appended entry. Every operation of every task runs under one mutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::logger {

// "task log manager is nil": the operation was called on a missing store.
const base::Error& ErrNilTaskManager();

// A handle to a store; copies share the store and its mutex. A
// default-constructed handle is the missing store.
class TaskManager {
 public:
  TaskManager() = default;

  // Appends line and a line feed (the file is created 0644 when missing).
  base::Status Append(std::string_view task_id, std::string_view line) const;
  // Deletes the task's file; a missing file is no error.
  base::Status Reset(std::string_view task_id) const;
  // The whole file; a task that never logged gives the not-found error.
  base::Result<std::string> Read(std::string_view task_id) const;

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& BaseDir() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend TaskManager NewTaskManager(std::string base_dir);
};

TaskManager NewTaskManager(std::string base_dir);

}  // namespace quillon::logger
