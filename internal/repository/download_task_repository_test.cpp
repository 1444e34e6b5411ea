/*
 * Checks the task repository against a database opened in a temporary directory, a new one for
 * each test. Many tests add tasks at chosen seconds after one fixed moment, act on them, and
 * compare what the repository returns or what plain SQL reads from the table. The plain SQL
 * matters because the repository hides archived rows, so the raw handle is what shows that a row
 * was kept, skipped or rolled back. Together the tests pin down order and ties, totals, soft
 * deletion, chunked updates and use from several threads.
 */
#include "internal/repository/download_task_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "internal/repository/test_util.h"

namespace quillon::repository {
namespace {

using model::DownloadTask;
using model::Timestamp;
using testing::IsNotFound;
using testing::One;
using testing::Rows;

// GoogleTest builds a new fixture object for each test, so no rows carry over from one test to the
// next.
class DownloadTaskRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MustOpen(tmp_.path());
    // A fatal check in SetUp keeps the test body from running, so no test works with a null
    // database.
    ASSERT_TRUE(db_);
    repo_ = std::make_unique<DownloadTaskRepository>(db_.get());
  }

  // Creates a task with the given fields; created n seconds after a fixed
  // moment so that the newest-first order is known.
  DownloadTask Add(const std::string& id, const std::string& status, int created_second,
                   const std::string& url = "http://127.0.0.1/v.m3u8", const std::string& name = "") {
    DownloadTask t;
    t.ID = id;
    t.Name = name.empty() ? "name-" + id : name;
    t.Type = "quillon-core";
    t.URL = url;
    t.Status = status;
    // UpdatedDate is left empty, so Create sets it to the present time. Tests that expect a later
    // UpdatedDate after a change rely on this.
    t.CreatedDate = Timestamp::FromUnix(1740000000 + created_second);
    auto st = repo_->Create(t);
    EXPECT_TRUE(st) << st.error().Message();
    return t;
  }

  // Reduces tasks to their ids in result order, so one comparison checks both which tasks came
  // back and how they are sorted.
  static std::vector<std::string> Ids(const std::vector<DownloadTask>& tasks) {
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t.ID);
    return ids;
  }

  // Goes round the repository, for checks on archived rows and stored types and for rows that the
  // tests write themselves.
  dbx::Database& raw() { return db_->Handle(); }

  // Members are destroyed in reverse order: the repository, which holds a plain pointer to the
  // database, goes first, then the database, and the directory with its files last.
  testing::TempDir tmp_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<DownloadTaskRepository> repo_;
};

TEST_F(DownloadTaskRepositoryTest, CreateStoresEveryFieldAndFillsIdAndTimes) {
  DownloadTask t;
  // Quotes, a semicolon and a comment mark would break or end a statement built by pasting text
  // together. The name must come back unchanged, and the table must still exist below.
  t.Name = "it's \"quoted\"; DROP TABLE download_tasks; --";
  t.Type = "aria2";
  t.URL = "http://127.0.0.1/a.mp4?x=1&y='2'";
  t.Folder = "shows/2025";
  t.Headers = "Referer: http://127.0.0.1/\nCookie: a=b";
  t.IsLive = true;
  t.Status = "ready";
  t.FilePath = "/downloads/a.mp4";
  const Timestamp before = Timestamp::Now();
  ASSERT_TRUE(repo_->Create(t));
  EXPECT_EQ(t.ID.size(), 10u);
  EXPECT_GE(t.CreatedDate, before);
  // Both empty times are filled from the same moment, so they are equal and not merely close.
  EXPECT_EQ(t.CreatedDate, t.UpdatedDate);

  auto found = repo_->FindByID(t.ID);
  ASSERT_TRUE(found);
  const DownloadTask& f = *found;
  // Comparing the JSON text checks all the fields it contains at once, including that the times
  // survive being stored and read back.
  EXPECT_EQ(base::OrderedJson(f).dump(), base::OrderedJson(t).dump());
  EXPECT_EQ(One(raw(), "SELECT typeof(log) || ' ' || typeof(archived_at) || ' ' || is_live FROM download_tasks"),
            "text null 1")
      << "empty text is stored as text, absent times as NULL, booleans as 1/0";
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM sqlite_master WHERE name = 'download_tasks'"), "1");

  // Only the ID is set; the other fields may stay empty, so the repeated ID is what makes the
  // insert fail.
  DownloadTask same_id;
  same_id.ID = t.ID;
  EXPECT_FALSE(repo_->Create(same_id)) << "ids are unique";
}

TEST_F(DownloadTaskRepositoryTest, CreateManyIsAllOrNothing) {
  std::vector<DownloadTask> none;
  EXPECT_TRUE(repo_->CreateMany(none));

  std::vector<DownloadTask> batch(3);
  // One given ID among empty ones shows that filling leaves a given ID alone and makes a new,
  // different one for each of the others.
  batch[0].ID = "fixed";
  ASSERT_TRUE(repo_->CreateMany(batch));
  EXPECT_EQ(batch[0].ID, "fixed");
  EXPECT_EQ(batch[1].ID.size(), 10u);
  EXPECT_NE(batch[1].ID, batch[2].ID);
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM download_tasks"), "3");

  std::vector<DownloadTask> clash(3);
  // The clash sits at the end on purpose: two inserts have already succeeded inside the
  // transaction when it occurs, so an unchanged count of 3 proves a rollback.
  clash[2].ID = "fixed";  // the last one fails
  EXPECT_FALSE(repo_->CreateMany(clash));
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM download_tasks"), "3") << "the first two were rolled back";
}

TEST_F(DownloadTaskRepositoryTest, PaginationOrderFilterAndWindow) {
  // t00..t24, t24 the newest; every fifth is "success", the rest "ready".
  for (int i = 0; i < 25; ++i) {
    char id[16];
    // Two digits with a leading zero make the text order of the ids agree with their creation
    // order.
    std::snprintf(id, sizeof id, "t%02d", i);
    Add(id, i % 5 == 0 ? "success" : "ready", i);
  }
  // Among equal times the greater id comes first when reading newest first: "tie-a" stands before
  // "t24" because "i" sorts after "2".
  Add("tie-a", "failed", 24);  // created with t24: id breaks the tie
  // As the newest task it would lead the first page and raise the total to 27 if archived rows
  // were not left out.
  Add("archived", "ready", 100);
  ASSERT_TRUE(repo_->Delete("archived"));

  struct Case {
    int page, size;
    std::vector<model::TaskStatus> statuses;
    int64_t total;
    std::vector<std::string> ids;
  };
  // The totals follow from the rows: 25 tasks plus "tie-a" make 26, of which 5 are "success" and
  // 20 "ready". For page 5 of size 3 over "ready" the offset is 12, beyond 10, and the page ends
  // at 15. The reversed query skips the 5 oldest (t01, t02, t03, t04, t06), takes t07 to t09 and
  // turns them round.
  const Case cases[] = {
      {1, 3, {}, 26, {"tie-a", "t24", "t23"}},
      {2, 10, {}, 26, {"t15", "t14", "t13", "t12", "t11", "t10", "t09", "t08", "t07", "t06"}},
      {3, 10, {}, 26, {"t05", "t04", "t03", "t02", "t01", "t00"}},
      {4, 10, {}, 26, {}},
      // Pages in the older half, read from the other end of the index.
      {3, 8, {}, 26, {"t09", "t08", "t07", "t06", "t05", "t04", "t03", "t02"}},
      {4, 8, {}, 26, {"t01", "t00"}},
      {5, 3, {"ready"}, 20, {"t09", "t08", "t07"}},
      {7, 3, {"ready"}, 20, {"t02", "t01"}},
      {1, 0, {}, 26, {}},
      {0, 2, {}, 26, {"tie-a", "t24"}},  // a skip below 0 skips nothing
      {-3, 2, {}, 26, {"tie-a", "t24"}},
      {1, 4, {"success"}, 5, {"t20", "t15", "t10", "t05"}},
      {2, 4, {"success"}, 5, {"t00"}},
      {1, 3, {"success", "failed"}, 6, {"tie-a", "t20", "t15"}},
      {1, 10, {"stopped"}, 0, {}},
  };
  for (const auto& c : cases) {
    auto page = repo_->FindWithPagination({c.page, c.size, c.statuses});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->Total, c.total) << "page " << c.page << " size " << c.size;
    EXPECT_EQ(Ids(page->Items), c.ids) << "page " << c.page << " size " << c.size;
  }
  // A negative size means no limit.
  auto all = repo_->FindWithPagination({1, -1, {}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Items.size(), 26u);
  EXPECT_EQ(all->Items.back().ID, "t00");
}

// A search takes the tasks whose name or URL holds the text, whatever the
// letter case, across every page, with the status filter beside it; text
// that would be a pattern in SQL is only text.
TEST_F(DownloadTaskRepositoryTest, SearchMatchesNameOrURLAcrossAllTasks) {
  // Matches through its URL only and in capitals, while "b" matches through its name only, so a
  // search that missed either column or minded the case would lose one of them.
  Add("a", "success", 1, "http://h/holiday/TRIP.mp4", "beach");
  Add("b", "ready", 2, "http://h/x.mp4", "My Trip 2");
  Add("c", "failed", 3, "http://h/other.mp4", "other");
  // The one task with "%" or "_" in its name or URL. Were these treated as LIKE patterns, searches
  // for them would return the other live tasks as well.
  Add("d", "ready", 4, "http://h/100%_sure.mp4", "percent");
  // Its URL contains the search text, but it is archived below and must not appear in any result
  // or total.
  Add("e", "ready", 5, "http://h/trip.m3u8", "gone");
  ASSERT_TRUE(repo_->Delete("e"));
  struct Case {
    std::string search;
    int page, size;
    std::vector<model::TaskStatus> statuses;
    int64_t total;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"trip", 1, 10, {}, 2, {"b", "a"}},
      {"TrIp", 1, 1, {}, 2, {"b"}},
      {"trip", 2, 1, {}, 2, {"a"}},
      {"trip", 1, 10, {"success"}, 1, {"a"}},
      {"100%", 1, 10, {}, 1, {"d"}},
      {"%", 1, 10, {}, 1, {"d"}},
      {"_", 1, 10, {}, 1, {"d"}},
      {"nothing like it", 1, 10, {}, 0, {}},
  };
  for (const auto& c : cases) {
    model::DownloadTaskPagination p{c.page, c.size, c.statuses};
    p.Search = c.search;
    auto page = repo_->FindWithPagination(p);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->Total, c.total) << c.search;
    EXPECT_EQ(Ids(page->Items), c.ids) << c.search << " page " << c.page;
  }
}

// The list's total is kept between pages; every kind of write that adds,
// removes or moves a task keeps it equal to a fresh count.
TEST_F(DownloadTaskRepositoryTest, PageTotalsFollowEveryWrite) {
  // Even numbers are "success" and odd ones "ready", three of each.
  for (int i = 0; i < 6; ++i) Add("k" + std::to_string(i), i % 2 ? "ready" : "success", i);
  const std::vector<model::TaskStatus> active = {"ready", "waiting", "downloading", "stopped", "failed"};
  struct Step {
    const char* what;
    std::function<base::Status()> write;
  };
  // Declared outside the steps because "create many" fills in the IDs and "delete many" later uses
  // one of them. The steps hold it by reference, so the ID is read when the step runs and not when
  // the list is built.
  std::vector<DownloadTask> batch(3);
  for (auto& t : batch) t.Status = "waiting";
  // The steps build on each other and must run in this order. The number of live tasks goes from 6
  // to 7, 10 and 11 with the three inserts, stays at 11 through the four updates, and falls to 10
  // and then 8 with the deletions.
  const Step steps[] = {
      {"create", [&] { DownloadTask t{.Status = "ready"}; return repo_->Create(t); }},
      {"create many", [&] { return repo_->CreateMany(batch); }},
      {"batch", [&] { return repo_->InBatch([](DownloadTaskBatch& b) {
         DownloadTask t{.Status = "failed"};
         return b.Create(t);
       }); }},
      {"status", [&] { return repo_->UpdateStatus("k0", "downloading"); }},
      {"statuses", [&] { return repo_->UpdateStatus(std::vector<std::string>{"k1", "k2"}, "stopped"); }},
      {"status and file", [&] { return repo_->UpdateStatusAndFilePath("k1", "success", "/f"); }},
      {"update", [&] { return repo_->Update("k3", DownloadTask{.Status = "success"}); }},
      {"delete", [&] { return repo_->Delete("k4"); }},
      {"delete many", [&] { return repo_->DeleteMany({"k5", batch[0].ID}); }},
  };
  for (const Step& step : steps) {
    // Read (and keep) the totals, write, then read them again.
    ASSERT_TRUE(repo_->FindWithPagination({1, 1, {}}));
    ASSERT_TRUE(step.write()) << step.what;
    // Covers the three ways to a total: the sum over all statuses, a single status, and a sum over
    // several. Some of the listed statuses have no tasks at first.
    for (const auto& statuses : {std::vector<model::TaskStatus>{}, std::vector<model::TaskStatus>{"success"}, active}) {
      std::string where = "archived_at IS NULL";
      if (!statuses.empty()) {
        where += " AND status IN (";
        for (size_t i = 0; i < statuses.size(); ++i) where += (i ? ",'" : "'") + statuses[i] + "'";
        where += ")";
      }
      auto page = repo_->FindWithPagination({1, 2, statuses});
      ASSERT_TRUE(page);
      // The expected number is counted straight from the table, independently of the kept counts.
      EXPECT_EQ(std::to_string(page->Total), One(raw(), "SELECT count(*) FROM download_tasks WHERE " + where))
          << step.what << ", " << statuses.size() << " statuses";
    }
  }
}

TEST_F(DownloadTaskRepositoryTest, NewestFirstFollowsTimeAcrossZoneOffsets) {
  // Rows written under different local zones (a daylight-saving change, a
  // move): the text order would put "14:00+08:00" (06:00 UTC) first.
  ASSERT_TRUE(
      raw().Exec("INSERT INTO download_tasks (id, name, url, status, created_date) VALUES "
                 "('east', 'a', 'u', 'ready', '2025-03-01 14:00:00+08:00'),"
                 "('west', 'b', 'u', 'ready', '2025-03-01 01:30:00-05:00'),"
                 "('utc',  'c', 'u', 'ready', '2025-03-01 07:00:00+00:00')"));
  // In UTC the rows are 06:00 (east), 06:30 (west) and 07:00 (utc), so newest first is utc, west,
  // east. Sorted as text it would be east, utc, west.
  auto page = repo_->FindWithPagination({1, 10, {}});
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(page->Items), (std::vector<std::string>{"utc", "west", "east"}));
  // This look-up has its own ORDER BY, separate from the one used for pages, so it needs its own
  // check against zone offsets.
  auto active = repo_->FindActiveByURL("u");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->ID, "utc");
}

TEST_F(DownloadTaskRepositoryTest, PagesAreReadAlongAnIndexWithoutSorting) {
  // A page far down the list must not cost a sort of every live task: the
  // planner steps along the index in page order, with or without a status
  // filter, and the count is served by the same index.
  for (int i = 0; i < 20; ++i) Add("p" + std::to_string(i), i % 2 ? "ready" : "success", i);
  // Both directions are checked, because FindWithPagination reads pages in the older half oldest
  // first and must find the same index for that.
  for (bool oldest_first : {false, true}) {
    for (size_t statuses : {0u, 1u, 5u}) {
      std::string plan;
      // EXPLAIN QUERY PLAN describes how SQLite would run the statement without running it, so the
      // places for statuses, limit and offset can stay unbound.
      for (const auto& row : Rows(raw(), "EXPLAIN QUERY PLAN " + TaskPageSql(statuses, oldest_first))) {
        plan += row + "\n";
      }
      EXPECT_NE(plan.find("idx_download_tasks_live_newest"), std::string::npos) << statuses << " statuses:\n" << plan;
      // SQLite reports a separate sorting step as "USE TEMP B-TREE", so the absence of that text
      // means that the rows come out of the index already in order.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << statuses << " statuses:\n" << plan;
    }
  }
}

TEST_F(DownloadTaskRepositoryTest, LookupsSeeLiveTasksOnly) {
  // "b2" is stored before "b1" under the same name, so getting "b1" shows that the first stored
  // row is not simply taken.
  Add("b2", "ready", 1, "http://u/1", "dup");
  Add("b1", "ready", 2, "http://u/2", "dup");
  Add("a0", "ready", 3, "http://u/3", "gone");
  ASSERT_TRUE(repo_->Delete("a0"));

  auto missing = repo_->FindByID("nope");
  EXPECT_TRUE(IsNotFound(missing));
  auto archived = repo_->FindByID("a0");
  EXPECT_TRUE(IsNotFound(archived)) << "archived tasks are invisible";

  auto by_name = repo_->FindByName("dup");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, "b1") << "lowest id";
  // An archived name, a different letter case and a mere beginning of a name: none of them may
  // match.
  for (const char* name : {"gone", "Dup", "du"}) {
    auto r = repo_->FindByName(name);
    EXPECT_TRUE(IsNotFound(r)) << name;
  }
}

TEST_F(DownloadTaskRepositoryTest, FindActiveByURL) {
  const std::string url = "http://127.0.0.1/live.m3u8";
  // The three finished tasks are newer than the active ones added below, so a query that ignored
  // the status would pick one of them.
  Add("done", "success", 50, url);
  Add("bad", "failed", 51, url);
  Add("halt", "stopped", 52, url);
  auto r = repo_->FindActiveByURL(url);
  EXPECT_TRUE(IsNotFound(r)) << "finished tasks do not count";

  Add("old", "downloading", 10, url);
  // Two tasks share second 20 and the one with the greater id is stored first, so neither storage
  // order nor time alone can lead to the expected "a-new".
  Add("z-new", "waiting", 20, url);
  Add("a-new", "ready", 20, url);
  Add("newest", "ready", 30, url);
  // Archiving the newest match makes the look-up fall back to the pair at second 20.
  ASSERT_TRUE(repo_->Delete("newest"));
  Add("other", "ready", 40, "http://127.0.0.1/other.m3u8");
  r = repo_->FindActiveByURL(url);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "a-new") << "the newest live one, lowest id among equals";
}

TEST_F(DownloadTaskRepositoryTest, FindByStatusAndDistinctFolders) {
  // The rows are chosen for both queries: "music" appears twice and must be listed once, "a" has
  // an empty folder that must be left out, and "x" is archived, so its folder must not show.
  for (const auto& [id, status, folder] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"z", "waiting", "music"},
                                                                      {"a", "downloading", ""},
                                                                      {"m", "waiting", "music"},
                                                                      {"q", "success", "films"},
                                                                      {"x", "waiting", "hidden"}}) {
    DownloadTask t;
    t.ID = id;
    t.Status = status;
    t.Folder = folder;
    ASSERT_TRUE(repo_->Create(t));
  }
  ASSERT_TRUE(repo_->Delete("x"));
  auto r = repo_->FindByStatus({"waiting", "downloading"});
  ASSERT_TRUE(r);
  // The result is not grouped in the order of the requested statuses: the downloading "a" stays
  // between the two waiting tasks because it was stored between them.
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"z", "a", "m"})) << "storage order";
  auto none = repo_->FindByStatus({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto folders = repo_->FindDistinctFolders();
  ASSERT_TRUE(folders);
  // FindDistinctFolders promises no order, so the result is sorted before it is compared.
  std::sort(folders->begin(), folders->end());
  EXPECT_EQ(*folders, (std::vector<std::string>{"films", "music"}));
}

TEST_F(DownloadTaskRepositoryTest, UpdateWritesOnlyNonEmptyFields) {
  DownloadTask t = Add("t1", "downloading", 0);
  // Sets the flag first, so that the update below can show that a false value leaves it as it is.
  ASSERT_TRUE(repo_->UpdateIsLive("t1", true));

  DownloadTask change;
  change.ID = "other-id";  // never written
  change.Status = "success";
  change.FilePath = "/d/out.mp4";
  change.IsLive = false;  // false is "empty": is_live stays 1
  ASSERT_TRUE(repo_->Update("t1", change));
  auto f = repo_->FindByID("t1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "name-t1");
  EXPECT_EQ(f->URL, t.URL);
  EXPECT_EQ(f->Status, "success");
  EXPECT_EQ(f->FilePath, "/d/out.mp4");
  EXPECT_TRUE(f->IsLive);
  EXPECT_EQ(f->CreatedDate, t.CreatedDate);
  // Update writes a new time although the change itself contains none.
  EXPECT_GT(f->UpdatedDate, t.UpdatedDate);
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM download_tasks WHERE id = 'other-id'"), "0");

  EXPECT_TRUE(repo_->Update("missing", change)) << "no live task is no error";
  ASSERT_TRUE(repo_->Delete("t1"));
  DownloadTask rename;
  rename.Name = "after delete";
  // The call reports success because matching no live row is not an error; the raw query below is
  // what proves that the name was left alone.
  ASSERT_TRUE(repo_->Update("t1", rename));
  EXPECT_EQ(One(raw(), "SELECT name FROM download_tasks WHERE id = 't1'"), "name-t1") << "archived rows are left alone";
}

TEST_F(DownloadTaskRepositoryTest, StatusFilePathAndLiveFlagUpdates) {
  const DownloadTask t = Add("t1", "ready", 0);
  Add("t2", "ready", 1);
  Add("t3", "ready", 2);

  ASSERT_TRUE(repo_->UpdateStatus("t1", "waiting"));
  auto f = repo_->FindByID("t1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Status, "waiting");
  EXPECT_GT(f->UpdatedDate, t.UpdatedDate);

  ASSERT_TRUE(repo_->Delete("t3"));
  // Mixes live, archived and unknown ids in one call. The live ones change and the others are
  // passed over without failing the call.
  ASSERT_TRUE(repo_->UpdateStatus(std::vector<std::string>{"t1", "t2", "t3", "unknown"}, "failed"));
  EXPECT_EQ(Rows(raw(), "SELECT id || ':' || status FROM download_tasks ORDER BY id"),
            (std::vector<std::string>{"t1:failed", "t2:failed", "t3:ready"}));
  EXPECT_TRUE(repo_->UpdateStatus(std::vector<std::string>{}, "success"));

  ASSERT_TRUE(repo_->UpdateStatusAndFilePath("t1", "success", "/d/x.mp4"));
  // Unlike Update, which skips empty values, this method writes them, so a caller can clear both
  // columns.
  ASSERT_TRUE(repo_->UpdateStatusAndFilePath("t1", "", ""));
  EXPECT_EQ(One(raw(), "SELECT '[' || status || '][' || file_path || ']' FROM download_tasks WHERE id = 't1'"), "[][]")
      << "empty values are written";

  // True comes before false so that the second round really clears a flag that was set, which
  // Update cannot do.
  for (bool live : {true, false}) {
    auto r = repo_->UpdateIsLive("t2", live);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IsLive, live);
    EXPECT_EQ(r->ID, "t2");
  }
  auto gone = repo_->UpdateIsLive("t3", true);
  EXPECT_TRUE(IsNotFound(gone)) << "archived: not found";
}

TEST_F(DownloadTaskRepositoryTest, ManyIdsAreUpdatedInChunks) {
  // Empty tasks are enough, since CreateMany gives each one an ID of its own.
  std::vector<DownloadTask> tasks(1203);
  ASSERT_TRUE(repo_->CreateMany(tasks));
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.ID);
  // Leaves the last task out of the list, so the counts below show that exactly the listed rows
  // change: 1202 are stopped and then archived, and one stays live.
  ids.pop_back();
  ASSERT_TRUE(repo_->UpdateStatus(ids, "stopped"));
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM download_tasks WHERE status = 'stopped'"), "1202");
  ASSERT_TRUE(repo_->DeleteMany(ids));
  auto page = repo_->FindWithPagination({1, 10, {}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 1);
  EXPECT_EQ(page->Items.at(0).ID, tasks.back().ID);
}

TEST_F(DownloadTaskRepositoryTest, SoftDeleteKeepsTheRow) {
  Add("t1", "success", 0, "http://u/a", "clip");
  Add("t2", "ready", 1);
  ASSERT_TRUE(repo_->Delete("t1"));
  // Read with plain SQL because the repository no longer returns this task.
  const std::string archived_at = One(raw(), "SELECT archived_at FROM download_tasks WHERE id = 't1'");
  ASSERT_TRUE(Timestamp::Parse(archived_at)) << archived_at;
  auto page = repo_->FindWithPagination({1, 10, {}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 1);

  ASSERT_TRUE(repo_->Delete("t1"));
  EXPECT_EQ(One(raw(), "SELECT archived_at FROM download_tasks WHERE id = 't1'"), archived_at)
      << "a second delete does not move the archive time";
  EXPECT_TRUE(repo_->Delete("never-existed"));
  EXPECT_TRUE(repo_->DeleteMany({}));

  // The archived task's name and URL are free again.
  Add("t3", "ready", 2, "http://u/a", "clip");
  // "t1" has the same name and the lower id, so "t3" can only win because archived rows are left
  // out.
  auto by_name = repo_->FindByName("clip");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, "t3");
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM download_tasks"), "3");
}

TEST_F(DownloadTaskRepositoryTest, OneHandleServesManyThreads) {
  constexpr int kThreads = 6, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    // Takes n by value, since the loop goes on changing it while the threads run; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, n] {
      for (int i = 0; i < kEach; ++i) {
        DownloadTask t;
        t.Status = "ready";
        t.Name = std::to_string(n);
        if (!repo_->Create(t)) ++failures;
        if (!repo_->UpdateStatus(t.ID, "downloading")) ++failures;
        auto page = repo_->FindWithPagination({1, 5, {"downloading"}});
        // The page cannot be empty: this thread has just set its own task to "downloading", and
        // nothing in the test moves a task out of that status.
        if (!page || page->Items.empty()) ++failures;
        std::vector<DownloadTask> two(2);
        if (!repo_->CreateMany(two)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each of the 6 × 40 = 240 turns leaves one task downloading. The pair from CreateMany has an
  // empty status, so it counts only in the overall number, 240 × 3 = 720.
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM download_tasks WHERE status = 'downloading'"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(One(raw(), "SELECT count(*) FROM download_tasks"), std::to_string(kThreads * kEach * 3));
}

}  // namespace
}  // namespace quillon::repository
