// Download tasks in the table "download_tasks". Deletion is soft (the
// archive time is set) and every operation sees live tasks only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "internal/model/download_task.h"
#include "internal/repository/db.h"
#include "internal/repository/query.h"

namespace quillon::repository {

// The query of one page of live tasks, newest first (or, for a page read
// from the far end, oldest first), filtered by that many statuses (none:
// every status); its parameters are the statuses, the limit and the offset.
std::string TaskPageSql(size_t statuses, bool oldest_first = false);

// The look-ups and inserts of one batch of new tasks, all inside one write
// transaction (see DownloadTaskRepository::InBatch).
class DownloadTaskBatch {
 public:
  // As DownloadTaskRepository::FindActiveByURL, FindByName and Create.
  base::Result<model::DownloadTask> FindActiveByURL(const std::string& url);
  base::Result<model::DownloadTask> FindByName(const std::string& name);
  base::Status Create(model::DownloadTask& task);

 private:
  friend class DownloadTaskRepository;
  explicit DownloadTaskBatch(dbx::Conn& conn) : conn_(conn) {}
  dbx::Conn& conn_;
};

class DownloadTaskRepository {
 public:
  explicit DownloadTaskRepository(DB* db) : db_(db) {}

  // Fills an empty ID with a new identifier and empty times with now, then
  // inserts every field.
  base::Status Create(model::DownloadTask& task);
  // Create for every task, all or none (one transaction).
  base::Status CreateMany(std::vector<model::DownloadTask>& tasks);
  // Runs fn inside one write transaction: its look-ups and inserts see no
  // other writer in between, and an error from fn rolls every insert back.
  base::Status InBatch(const std::function<base::Status(DownloadTaskBatch&)>& fn);

  // Live tasks whose status is in p.Statuses (any status when it is empty),
  // newest first; Total counts all of them.
  base::Result<Page<model::DownloadTask>> FindWithPagination(const model::DownloadTaskPagination& p);
  // Lookups that find nothing return the error ErrRecordNotFound.
  base::Result<model::DownloadTask> FindByID(const std::string& id);
  // The live task with exactly that name; the lowest id when several.
  base::Result<model::DownloadTask> FindByName(const std::string& name);
  // The newest live task with that URL that is ready, waiting or
  // downloading; the lowest id among equally new ones.
  base::Result<model::DownloadTask> FindActiveByURL(const std::string& url);
  // Live tasks whose status is in the list, in storage order.
  base::Result<std::vector<model::DownloadTask>> FindByStatus(const std::vector<model::TaskStatus>& statuses);
  // Live tasks that finished downloading one of urls, oldest first.
  base::Result<std::vector<model::DownloadTask>> FindFinishedByURLs(const std::vector<std::string>& urls);
  // The distinct non-empty folders of live tasks.
  base::Result<std::vector<std::string>> FindDistinctFolders();

  // Writes the fields of task that are not empty, zero or false (never the
  // ID) and the update time into the live task id.
  base::Status Update(const std::string& id, const model::DownloadTask& task);
  base::Status UpdateStatus(const std::string& id, std::string_view status);
  base::Status UpdateStatus(const std::vector<std::string>& ids, std::string_view status);
  // Sets both columns, empty values included.
  base::Status UpdateStatusAndFilePath(const std::string& id, std::string_view status, std::string_view file_path);
  // The status with the reason of the last failure ("" clears it).
  base::Status UpdateStatusAndError(const std::string& id, std::string_view status, std::string_view error);
  // Sets is_live, then reads the task back as FindByID does (so an unknown
  // id gives ErrRecordNotFound).
  base::Result<model::DownloadTask> UpdateIsLive(const std::string& id, bool is_live);

  // Soft deletion: sets the archive time of the live task(s).
  base::Status Delete(const std::string& id);
  base::Status DeleteMany(const std::vector<std::string>& ids);

 private:
  // Returns st after telling the kept task counts that a write happened.
  base::Status Counted(base::Status st);
  base::Result<Page<model::DownloadTask>> findMatching(const model::DownloadTaskPagination& p);
  DB* db_;
};

}  // namespace quillon::repository
