/*
 * Reads and writes download tasks through SQL assembled around one column list, which ReadTask and
 * Insert follow position by position. Values are bound to "?" places, so arguments are gathered in
 * the same order as those places. A page request takes its total from per-status counts kept by
 * the DB object, while a search counts its own rows. Counted drops the kept counts once a write
 * has finished, so the next page request counts anew. DownloadTaskBatch runs the same look-ups and
 * inserts on the connection of the transaction that InBatch opens.
 */
#include "internal/repository/download_task_repository.h"

#include <algorithm>
#include <set>

namespace quillon::repository {

namespace {

using model::DownloadTask;

// The order is a contract: ReadTask reads these 16 columns by index 0 to 15, Insert binds its
// values in this order, and kInsert has one "?" for each. A new column has to go into all four
// places, best at the end so that the present indexes stay valid.
constexpr const char* kColumns =
    "id, name, type, url, folder, headers, is_live, status, file_path, log, archived_at, created_date, updated_date, "
    "error, format, run_dir";
// Ends inside a WHERE clause so that callers can append " AND ...". It must stay above kByName and
// kActiveByURL, which copy it: these strings are initialised from top to bottom when the program
// starts.
const std::string kSelect = std::string("SELECT ") + kColumns + " FROM download_tasks WHERE archived_at IS NULL";
const std::string kInsert =
    std::string("INSERT INTO download_tasks (") + kColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Both answered from their partial indexes over live tasks.
const std::string kByName = kSelect + " AND name = ? ORDER BY id LIMIT 1";
// julianday compares moments rather than text, so 01:30-05:00 (06:30 UTC) counts as newer than
// 14:00+08:00 (06:00 UTC) on the same date. The text of the date and then the id settle what is
// still equal, which makes the choice repeatable. Both FindActiveByURL methods bind the URL first
// and then exactly three statuses.
const std::string kActiveByURL = kSelect +
                                 " AND url = ? AND status IN (?, ?, ?) ORDER BY julianday(created_date) DESC, "
                                 "created_date DESC, id ASC LIMIT 1";

// Fits any query that selects kColumns. The archive time is the one field read as optional,
// because a live task has none.
DownloadTask ReadTask(const dbx::Row& row) {
  DownloadTask t;
  t.ID = row.Text(0);
  t.Name = row.Text(1);
  t.Type = row.Text(2);
  t.URL = row.Text(3);
  t.Folder = row.Text(4);
  t.Headers = row.Text(5);
  t.IsLive = row.Bool(6);
  t.Status = row.Text(7);
  t.FilePath = row.Text(8);
  t.Log = row.Text(9);
  t.ArchivedAt = row.OptionalTime(10);
  t.CreatedDate = row.Time(11);
  t.UpdatedDate = row.Time(12);
  t.Error = row.Text(13);
  t.Format = row.Text(14);
  t.RunDir = row.Text(15);
  return t;
}

// Takes the connection from its caller, so the same code serves a single insert and one step of a
// larger transaction. The ID and times must be filled in before.
base::Status Insert(dbx::Conn& conn, const DownloadTask& t) {
  auto r = conn.Exec(kInsert, {t.ID, t.Name, t.Type, t.URL, t.Folder, t.Headers, t.IsLive, t.Status, t.FilePath, t.Log,
                               t.ArchivedAt, t.CreatedDate, t.UpdatedDate, t.Error, t.Format, t.RunDir});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Runs "UPDATE download_tasks SET <set> WHERE <live> AND id IN (...)" over
// ids in chunks, in one transaction. set_args come before the ids.
base::Status UpdateIds(DB* db, const std::string& set, const std::vector<dbx::Arg>& set_args,
                       const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Ok();
  return db->Handle().Transaction([&](dbx::Conn& conn) -> base::Status {
    for (size_t start = 0; start < ids.size(); start += kIdChunk) {
      const size_t n = std::min(kIdChunk, ids.size() - start);
      // Each chunk starts from a fresh copy of set_args, since the "?" places in the SET part come
      // before those in the id list. The values were fixed by the caller, so a timestamp among
      // them is the same for all chunks.
      std::vector<dbx::Arg> args(set_args);
      for (size_t i = start; i < start + n; ++i) args.emplace_back(ids[i]);
      const std::string sql =
          "UPDATE download_tasks SET " + set + " WHERE archived_at IS NULL AND id IN (" + Placeholders(n) + ")";
      // Ids that are unknown or already archived match no row and are no error. A statement that
      // fails makes the whole transaction fail, earlier chunks included.
      if (auto r = conn.Exec(sql, args); !r) return base::Fail(r.error());
    }
    return base::Ok();
  });
}

}  // namespace

base::Status DownloadTaskRepository::Create(DownloadTask& task) {
  // Works on the caller's object, so the caller can read the new ID and times from task after the
  // call.
  FillForInsert(&task.ID, task.CreatedDate, task.UpdatedDate);
  return Counted(db_->Handle().With([&](dbx::Conn& conn) { return Insert(conn, task); }));
}

base::Status DownloadTaskRepository::CreateMany(std::vector<DownloadTask>& tasks) {
  if (tasks.empty()) return base::Ok();
  // Filled before the transaction opens, so the tasks keep their new IDs and times even when the
  // insert fails and nothing is stored.
  for (DownloadTask& t : tasks) FillForInsert(&t.ID, t.CreatedDate, t.UpdatedDate);
  // One transaction rather than one statement: a single INSERT cannot bind
  // more than SQLite's parameter limit (32766), and the transaction gives
  // the same all-or-nothing result for any number of tasks.
  return Counted(db_->Handle().Transaction([&](dbx::Conn& conn) -> base::Status {
    for (const DownloadTask& t : tasks) {
      if (auto st = Insert(conn, t); !st) return st;
    }
    return base::Ok();
  }));
}

namespace {

// Takes only the number of statuses, not their values; the caller must bind that many, ahead of
// any other argument.
std::string PageWhere(size_t statuses) {
  std::string where = " WHERE archived_at IS NULL";
  if (statuses > 0) where += " AND status IN (" + Placeholders(statuses) + ")";
  return where;
}

}  // namespace

// Outside the unnamed namespace so that the tests can ask SQLite for the plan of the very
// statement that FindWithPagination runs.
std::string TaskPageSql(size_t statuses, bool oldest_first) {
  return std::string("SELECT ") + kColumns + " FROM download_tasks" + PageWhere(statuses) + " ORDER BY " +
         (oldest_first ? kOldestFirst : kNewestFirst) + " LIMIT ? OFFSET ?";
}

base::Result<Page<DownloadTask>> DownloadTaskRepository::FindWithPagination(const model::DownloadTaskPagination& p) {
  if (!p.Search.empty()) return findMatching(p);
  // The total of a status filter is the sum of the kept counts of its
  // statuses. (A filter on anything else would count its own rows.)
  auto counts = db_->LiveTaskCounts().Get([&]() -> base::Result<TaskCounts::ByStatus> {
    TaskCounts::ByStatus by_status;
    auto st = db_->Handle().Read([&](dbx::Conn& conn) {
      return conn.Query("SELECT status, count(*) FROM download_tasks WHERE archived_at IS NULL GROUP BY status", {},
                        [&](const dbx::Row& row) {
                          // Adds instead of assigning, so groups whose status reads back as the
                          // same text would be summed rather than overwrite each other.
                          by_status[row.Text(0)] += row.Int64(1);
                          return base::Ok();
                        });
    });
    if (!st) return base::Fail(st.error());
    return by_status;
  });
  if (!counts) return base::Fail(counts.error());
  Page<DownloadTask> page;
  if (p.Statuses.empty()) {
    for (const auto& [status, n] : *counts) page.Total += n;
  } else {
    // The set removes duplicates: SQL's IN returns a row once however often its status is listed,
    // so asking for "ready" twice with 20 such tasks must give 20 and not 40. A status without a
    // kept count adds nothing.
    for (const std::string& status : std::set<std::string>(p.Statuses.begin(), p.Statuses.end())) {
      if (auto it = counts->find(status); it != counts->end()) page.Total += it->second;
    }
  }
  std::vector<dbx::Arg> args(p.Statuses.begin(), p.Statuses.end());
  Window window = PageWindow(p.Page, p.PageSize);
  // An offset steps over every task before the page. A page in the older
  // half is read from the other end of the same index, oldest first, and
  // turned round: the last page costs what the first does.
  const bool from_end = window.limit > 0 && window.offset > page.Total / 2;
  if (from_end) {
    // A page past the end is empty but still carries the total. Leaving here also keeps the limit
    // computed below above zero.
    if (window.offset >= page.Total) return page;
    const int64_t end = std::min(page.Total, window.offset + window.limit);
    // With 26 tasks, page 3 of size 8 has offset 16, beyond 13. It ends at 24, so the reversed
    // query skips the 26 - 24 = 2 oldest tasks and takes 8. On page 4 the end is cut to 26, giving
    // limit 2 and offset 0.
    window = Window{end - window.offset, page.Total - end};
  }
  args.emplace_back(window.limit);
  args.emplace_back(window.offset);
  auto items = QueryAll(db_, TaskPageSql(p.Statuses.size(), from_end), args, ReadTask);
  if (!items) return base::Fail(items.error());
  page.Items = std::move(*items);
  // Restores newest first. This gives the same page only while kOldestFirst is the exact reverse
  // of kNewestFirst, ties included.
  if (from_end) std::reverse(page.Items.begin(), page.Items.end());
  return page;
}

// A search reads every live task's name and URL: its total is counted with
// the same condition instead of taken from the kept counts.
base::Result<Page<DownloadTask>> DownloadTaskRepository::findMatching(const model::DownloadTaskPagination& p) {
  // instr looks for plain text, so "%" and "_" in a search have no special meaning as they would
  // with LIKE. SQLite's built-in lower folds ASCII letters only. The search text is bound twice,
  // once for the name and once for the URL.
  const std::string where = PageWhere(p.Statuses.size()) +
                            " AND (instr(lower(name), lower(?)) > 0 OR instr(lower(url), lower(?)) > 0)";
  std::vector<dbx::Arg> args(p.Statuses.begin(), p.Statuses.end());
  args.emplace_back(p.Search);
  args.emplace_back(p.Search);
  Page<DownloadTask> page;
  auto st = db_->Handle().Read([&](dbx::Conn& conn) {
    // Runs before the limit and offset are appended to args, because this statement has no places
    // for them.
    return conn.Query("SELECT count(*) FROM download_tasks" + where, args, [&](const dbx::Row& row) {
      page.Total = row.Int64(0);
      return base::Ok();
    });
  });
  if (!st) return base::Fail(st.error());
  const Window window = PageWindow(p.Page, p.PageSize);
  args.emplace_back(window.limit);
  args.emplace_back(window.offset);
  auto items = QueryAll(
      db_, std::string("SELECT ") + kColumns + " FROM download_tasks" + where + " ORDER BY " + kNewestFirst + " LIMIT ? OFFSET ?",
      args, ReadTask);
  if (!items) return base::Fail(items.error());
  page.Items = std::move(*items);
  return page;
}

base::Status DownloadTaskRepository::InBatch(const std::function<base::Status(DownloadTaskBatch&)>& fn) {
  return Counted(db_->Handle().Transaction([&](dbx::Conn& conn) {
    // The batch refers to the transaction's connection and lives only as long as this call, so fn
    // must not keep a reference to it. Look-ups in fn see the rows that fn has already inserted.
    // Counted runs after the transaction has ended.
    DownloadTaskBatch batch(conn);
    return fn(batch);
  }));
}

base::Result<DownloadTask> DownloadTaskBatch::FindActiveByURL(const std::string& url) {
  return QueryFirst(conn_, kActiveByURL, {url, model::TaskStatusReady, model::TaskStatusWaiting,
                                          model::TaskStatusDownloading}, ReadTask);
}

base::Result<DownloadTask> DownloadTaskBatch::FindByName(const std::string& name) {
  return QueryFirst(conn_, kByName, {name}, ReadTask);
}

base::Status DownloadTaskBatch::Create(DownloadTask& task) {
  FillForInsert(&task.ID, task.CreatedDate, task.UpdatedDate);
  // Leaves the kept counts alone; InBatch drops them once for the whole batch.
  return Insert(conn_, task);
}

base::Result<DownloadTask> DownloadTaskRepository::FindByID(const std::string& id) {
  return QueryFirst(db_, kSelect + " AND id = ? LIMIT 1", {id}, ReadTask);
}

base::Result<DownloadTask> DownloadTaskRepository::FindByName(const std::string& name) {
  return QueryFirst(db_, kByName, {name}, ReadTask);
}

base::Result<DownloadTask> DownloadTaskRepository::FindActiveByURL(const std::string& url) {
  return QueryFirst(db_, kActiveByURL,
                    {url, model::TaskStatusReady, model::TaskStatusWaiting, model::TaskStatusDownloading}, ReadTask);
}

base::Result<std::vector<DownloadTask>> DownloadTaskRepository::FindByStatus(
    const std::vector<model::TaskStatus>& statuses) {
  // No status means no tasks here, unlike in FindWithPagination, where an empty list means any
  // status.
  if (statuses.empty()) return std::vector<DownloadTask>();
  std::vector<dbx::Arg> args(statuses.begin(), statuses.end());
  const std::string sql = kSelect + " AND status IN (" + Placeholders(statuses.size()) + ") ORDER BY rowid";
  return QueryAll(db_, sql, args, ReadTask);
}

base::Result<std::vector<DownloadTask>> DownloadTaskRepository::FindFinishedByURLs(const std::vector<std::string>& urls) {
  std::vector<DownloadTask> out;
  for (size_t start = 0; start < urls.size(); start += kIdChunk) {
    const size_t n = std::min(kIdChunk, urls.size() - start);
    // The status is bound first because its place precedes the URL list, and it is needed again
    // for each chunk. An empty urls runs no query.
    std::vector<dbx::Arg> args{std::string(model::TaskStatusSuccess)};
    for (size_t i = start; i < start + n; ++i) args.emplace_back(urls[i]);
    const std::string sql = kSelect + " AND status = ? AND url IN (" + Placeholders(n) + ") ORDER BY rowid";
    auto chunk = QueryAll(db_, sql, args, ReadTask);
    if (!chunk) return base::Fail(chunk.error());
    out.insert(out.end(), std::make_move_iterator(chunk->begin()), std::make_move_iterator(chunk->end()));
  }
  return out;
}

base::Result<std::vector<std::string>> DownloadTaskRepository::FindDistinctFolders() {
  std::vector<std::string> folders;
  auto st = db_->Handle().Read([&](dbx::Conn& conn) {
    // The query sets no order, so a caller that needs one has to sort the result.
    return conn.Query(
      "SELECT DISTINCT folder FROM download_tasks WHERE archived_at IS NULL AND folder IS NOT NULL AND folder <> ''",
      {}, [&](const dbx::Row& row) {
        folders.push_back(row.Text(0));
        return base::Ok();
      });
  });
  if (!st) return base::Fail(st.error());
  return folders;
}

base::Status DownloadTaskRepository::Update(const std::string& id, const DownloadTask& task) {
  std::string set;
  std::vector<dbx::Arg> args;
  // Extends the SET text and the argument list together, which keeps places and values in step.
  // Column names come from literals in this method; what the caller supplies is only ever bound.
  auto put = [&](const char* column, dbx::Arg value) {
    set += column;
    set += " = ?, ";
    args.push_back(std::move(value));
  };
  if (!task.Name.empty()) put("name", task.Name);
  if (!task.Type.empty()) put("type", task.Type);
  if (!task.URL.empty()) put("url", task.URL);
  if (!task.Folder.empty()) put("folder", task.Folder);
  if (!task.Headers.empty()) put("headers", task.Headers);
  // False cannot be told from "not given", so this method can only switch the flag on;
  // UpdateIsLive can also clear it.
  if (task.IsLive) put("is_live", true);
  if (!task.Status.empty()) put("status", task.Status);
  if (!task.FilePath.empty()) put("file_path", task.FilePath);
  if (!task.Log.empty()) put("log", task.Log);
  if (!task.Format.empty()) put("format", task.Format);
  if (task.ArchivedAt) put("archived_at", *task.ArchivedAt);
  if (!task.CreatedDate.IsZero()) put("created_date", task.CreatedDate);
  if (!task.RunDir.empty()) put("run_dir", task.RunDir);
  // Being always present, it closes the list after the last ", " and keeps SET from being empty. A
  // status and a file path give "status = ?, file_path = ?, updated_date = ?" with the two values,
  // the time and then the id as arguments.
  set += "updated_date = ?";
  args.emplace_back(model::Timestamp::Now());
  args.emplace_back(id);
  const std::string sql = "UPDATE download_tasks SET " + set + " WHERE id = ? AND archived_at IS NULL";
  return Counted(db_->Handle().With([&](dbx::Conn& conn) { return Changed(conn.Exec(sql, args)); }));
}

base::Status DownloadTaskRepository::UpdateStatus(const std::string& id, std::string_view status) {
  return Counted(Changed(
      db_->Handle().Exec("UPDATE download_tasks SET status = ?, updated_date = ? WHERE id = ? AND archived_at IS NULL",
                         {status, model::Timestamp::Now(), id})));
}

base::Status DownloadTaskRepository::UpdateStatus(const std::vector<std::string>& ids, std::string_view status) {
  return Counted(UpdateIds(db_, "status = ?, updated_date = ?", {status, model::Timestamp::Now()}, ids));
}

base::Status DownloadTaskRepository::UpdateStatusAndFilePath(const std::string& id, std::string_view status,
                                                             std::string_view file_path) {
  return Counted(Changed(db_->Handle().Exec(
      "UPDATE download_tasks SET status = ?, file_path = ?, updated_date = ? WHERE id = ? AND archived_at IS NULL",
      {status, file_path, model::Timestamp::Now(), id})));
}

base::Status DownloadTaskRepository::UpdateStatusAndError(const std::string& id, std::string_view status,
                                                          std::string_view error) {
  return Changed(db_->Handle().Exec(
      "UPDATE download_tasks SET status = ?, error = ?, updated_date = ? WHERE id = ? AND archived_at IS NULL",
      {status, error, model::Timestamp::Now(), id}));
}

base::Result<DownloadTask> DownloadTaskRepository::UpdateIsLive(const std::string& id, bool is_live) {
  auto r =
      db_->Handle().Exec("UPDATE download_tasks SET is_live = ?, updated_date = ? WHERE id = ? AND archived_at IS NULL",
                         {is_live, model::Timestamp::Now(), id});
  if (!r) return base::Fail(r.error());
  // The flag plays no part in the per-status counts, so they stay valid without Counted. Updating
  // an unknown or archived id succeeds with no row changed; it is this look-up that reports the
  // missing task.
  return FindByID(id);
}

base::Status DownloadTaskRepository::Delete(const std::string& id) {
  // The condition on archived_at keeps the first archive time when a task is deleted twice.
  return Counted(Changed(db_->Handle().Exec(
      "UPDATE download_tasks SET archived_at = ? WHERE id = ? AND archived_at IS NULL", {model::Timestamp::Now(), id})));
}

base::Status DownloadTaskRepository::DeleteMany(const std::vector<std::string>& ids) {
  return Counted(UpdateIds(db_, "archived_at = ?", {model::Timestamp::Now()}, ids));
}

// Taking the status as an argument makes the write run first. Were the counts dropped before it, a
// reader could count the old rows in between and those numbers would be kept.
base::Status DownloadTaskRepository::Counted(base::Status st) {
  // Also after a failure: a statement may have changed rows before failing.
  db_->LiveTaskCounts().Invalidate();
  return st;
}

}  // namespace quillon::repository
