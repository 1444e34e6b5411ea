/*
 * Keeps one log file per task under a base directory and appends to, deletes or reads it. Each
 * operation first refuses an empty handle, then turns the identifier into a path, and only then
 * takes the mutex that copies of the handle share, so a refused call touches no file. No
 * descriptor stays open between calls.
 */
#include "internal/logger/task_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/base/format.h"
#include "internal/logger/fs_util.h"

namespace quillon::logger {

struct TaskManager::State {
  std::string base_dir;
  std::mutex mu;
};

namespace {

// Task identifiers reach here from requests; one that names another
// directory must not lead outside baseDir.
base::Result<std::string> TaskPath(const std::string& base_dir, std::string_view task_id) {
  // The explicit length 3 keeps the NUL byte in the set. Without that byte, an id of "a", NUL, "b"
  // would pass, and c_str() would end the path at "a", naming a file without the .log ending.
  if (task_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail(base::Sprintf("invalid task id %q", task_id));
  }
  return base_dir + "/" + std::string(task_id) + ".log";
}

}  // namespace

const base::Error& ErrNilTaskManager() {
  static const base::Error err = base::Error::Sentinel("task log manager is nil");
  return err;
}

TaskManager NewTaskManager(std::string base_dir) {
  TaskManager m;
  m.state_ = std::make_shared<TaskManager::State>();
  m.state_->base_dir = std::move(base_dir);
  return m;
}

const std::string& TaskManager::BaseDir() const {
  static const std::string none;
  return state_ ? state_->base_dir : none;
}

base::Status TaskManager::Append(std::string_view task_id, std::string_view line) const {
  if (!state_) return base::Fail(ErrNilTaskManager());
  auto path = TaskPath(state_->base_dir, task_id);
  if (!path) return base::Fail(path.error());
  std::lock_guard lock(state_->mu);
  if (auto st = MkdirAll(state_->base_dir, 0755); !st) return st;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + *path, errno));
  std::string data(line);
  data += '\n';
  base::Status result = WriteAll(fd, data, *path);
  // The descriptor is closed whatever the write gave, but a close error is returned only after a
  // successful write, so the first failure is the one the caller sees.
  if (::close(fd) != 0 && result) result = base::Fail(base::ErrnoError("close " + *path, errno));
  return result;
}

base::Status TaskManager::Reset(std::string_view task_id) const {
  if (!state_) return base::Fail(ErrNilTaskManager());
  auto path = TaskPath(state_->base_dir, task_id);
  if (!path) return base::Fail(path.error());
  std::lock_guard lock(state_->mu);
  if (auto st = MkdirAll(state_->base_dir, 0755); !st) return st;
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + *path, errno));
  return base::Ok();
}

base::Result<std::string> TaskManager::Read(std::string_view task_id) const {
  if (!state_) return base::Fail(ErrNilTaskManager());
  auto path = TaskPath(state_->base_dir, task_id);
  if (!path) return base::Fail(path.error());
  std::lock_guard lock(state_->mu);
  return ReadFile(*path);
}

}  // namespace quillon::logger
