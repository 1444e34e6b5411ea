/*
 * Exercises database start-up on real files in temporary directories. Most tests first build a
 * file in some earlier state with raw SQL, then open it through NewDB or MustOpen and compare
 * schema, rows, file modes or error text with what is expected. Handles are scoped so that one
 * closes before the same file is opened again. The last test kills a child process in mid-write to
 * check that a batch is atomic.
 */
#include "internal/repository/db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/base/strings.h"
#include "common/dbx/path.h"
#include "internal/repository/download_task_repository.h"
#include "internal/repository/test_util.h"

namespace quillon::repository {
namespace {

using testing::MustOpen;
using testing::One;
using testing::RawExec;
using testing::Rows;
using testing::TempDir;

// Gives the permission bits without the file type, so results compare directly with values such as
// 0600. A failed stat gives 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file that cannot be opened also reads as empty text, so a test that expects an empty file
// should check its mode too.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each column as PRAGMA table_info reports it: name, declared type (which
// SQLite reports upper case for its own type names), then
// "default X", "not null" and "pk" where they apply.
std::vector<std::string> Columns(dbx::Database& db, const std::string& table) {
  // In SQL, joining text with NULL gives NULL, so coalesce is what keeps a column without a
  // default from losing its whole line. The name notnull is quoted because SQLite also has it as a
  // keyword. A column with a default comes out as "advanced_settings text default '{}'". Ordering
  // by cid makes the column order part of the comparison.
  return Rows(db,
              "SELECT name || ' ' || lower(type) || coalesce(' default ' || dflt_value, '') || "
              "CASE WHEN \"notnull\" THEN ' not null' ELSE '' END || CASE WHEN pk THEN ' pk' ELSE '' END "
              "FROM pragma_table_info(?) ORDER BY cid",
              {table});
}

// Everything a start could change: the schema text and every row.
std::string Dump(dbx::Database& db) {
  std::string out;
  // Rows of sqlite_master are listed by rowid, so a table dropped and created again can show up as
  // a change of order even when its text is the same.
  for (const auto& row : Rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid")) out += row + "\n";
  for (const char* table : {"download_tasks", "conversions", "plugins", "favorites", "assets"}) {
    // A table name cannot be a bound parameter, so it is joined into the text; the names come from
    // the fixed list above.
    for (const auto& row : Rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid")) out += row + "\n";
  }
  return out;
}

TEST(Schema, FreshDatabaseHasExactlyTheFiveTables) {
  TempDir tmp;
  auto db = MustOpen(tmp.path());
  ASSERT_TRUE(db);
  // Each vector is in declared order and is compared whole, so an extra, missing or moved column
  // fails.
  const std::map<std::string, std::vector<std::string>> want = {
      {"download_tasks",
       {"id text pk", "name text", "type text", "url text", "folder text", "headers text", "is_live numeric",
        "status text", "file_path text", "log text", "archived_at datetime", "created_date datetime",
        "updated_date datetime", "error text", "format text", "run_dir text"}},
      {"conversions",
       {"id text pk", "name text", "path text", "output_format text", "quality text", "output_path text",
        "created_date datetime", "updated_date datetime"}},
      {"plugins",
       {"id text pk", "name text", "description text", "type text", "version text", "author text", "homepage text",
        "bin_name text", "script_path text", "config text", "enabled numeric", "match_rules text",
        "advanced_settings text default '{}'", "created_date datetime", "updated_date datetime"}},
      {"favorites",
       {"id text pk", "title text", "url text", "icon text", "created_date datetime", "updated_date datetime"}},
      {"assets",
       {"id text pk", "type text", "source_type text", "path text", "checksum text", "size integer", "mime_type text",
        "display_name text", "created_by text", "created_by_run_id text", "created_at datetime",
        "updated_at datetime"}},
  };
  for (const auto& [table, columns] : want) {
    EXPECT_EQ(Columns(db->Handle(), table), columns) << table;
    // An empty list means that the table declares no foreign keys, so rows can be written and
    // deleted without regard to other tables.
    EXPECT_TRUE(Rows(db->Handle(), "SELECT * FROM pragma_foreign_key_list(?)", {table}).empty()) << table;
  }
  // Unlike the loop above, which looks only at expected tables, this also catches a table too
  // many. The order is that of creation.
  EXPECT_EQ(Rows(db->Handle(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"download_tasks", "conversions", "plugins", "favorites", "assets"}));
  // Indexes made by the schema (the primary keys' own indexes aside).
  EXPECT_EQ(Rows(db->Handle(),
                 "SELECT m.tbl_name || ' ' || m.name || ' ' || group_concat(i.name) FROM sqlite_master m, "
                 "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT NULL "
                 "GROUP BY m.name ORDER BY m.name"),
            (std::vector<std::string>{"assets idx_assets_created_by_run_id created_by_run_id",
                                      "assets idx_assets_path path", "assets idx_assets_source_type source_type",
                                      "download_tasks idx_download_tasks_live_name name",
                                      "download_tasks idx_download_tasks_live_newest created_date,id,status",
                                      "download_tasks idx_download_tasks_live_url url,status"}));
  // The journal mode is stored in the file, but the busy timeout belongs to a connection, so both
  // are asked of the handle that the engine itself uses. The timeout is in milliseconds.
  EXPECT_EQ(One(db->Handle(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(db->Handle(), "PRAGMA busy_timeout"), "5000");
}

TEST(ProtectDatabaseFiles, DirectoryAndFileModes) {
  struct Case {
    std::string path;  // below the temp dir
    std::string file;
    std::string new_dir;
  };
  // The two forms a path may take: "data" is taken as a directory and gets data.db inside it,
  // while "a/b/engine.sqlite" names the file itself and only its parents are created.
  const Case cases[] = {
      {"data", "data/data.db", "data"},
      {"a/b/engine.sqlite", "a/b/engine.sqlite", "a/b"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that the folders checked below are made by the call and
    // not left from the case before.
    TempDir tmp;
    auto file = ProtectDatabaseFiles(tmp.Join(c.path));
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(*file, tmp.Join(c.file));
    // Only the innermost directory is checked here; for the second case that is a/b and not a.
    EXPECT_EQ(ModeOf(tmp.Join(c.new_dir)), 0700u) << c.path;
    EXPECT_EQ(ModeOf(*file), 0600u) << c.path;
    EXPECT_EQ(ReadFile(*file), "") << "an empty file for SQLite to fill";
  }
}

TEST(ProtectDatabaseFiles, NarrowsAnExistingFileAndItsCompanions) {
  TempDir tmp;
  const std::string file = tmp.Join("data.db");
  for (const std::string& name : {file, file + "-wal", file + "-shm"}) {
    // The files are made first and widened to 0644, so the 0600 found later can only come from the
    // chmod step: the mode passed to open has no effect on a file that exists.
    std::ofstream(name) << "";
    ::chmod(name.c_str(), 0644);
  }
  // Given the directory here and the file itself further down, the function must arrive at the
  // same data.db.
  ASSERT_TRUE(ProtectDatabaseFiles(tmp.path()));
  for (const std::string& name : {file, file + "-wal", file + "-shm"}) EXPECT_EQ(ModeOf(name), 0600u) << name;

  ::unlink((file + "-shm").c_str());
  // With the "-shm" file gone, chmod fails with ENOENT, which is tolerated for companions but
  // would be an error for the main file.
  EXPECT_TRUE(ProtectDatabaseFiles(file)) << "a missing companion is fine";
}

TEST(NewDB, UnusableLocationsFailWithAClearError) {
  TempDir tmp;
  std::ofstream(tmp.Join("plain")) << "a file, not a directory";
  ::mkdir(tmp.Join("hasdir").c_str(), 0700);
  ::mkdir(tmp.Join("hasdir/data.db").c_str(), 0700);
  // The content must not be empty, because SQLite accepts an empty file as a new database. 8192
  // bytes of text pass the permission step and fail only when SQLite reads the header.
  std::ofstream(tmp.Join("junk.db")) << std::string(8192, 'z');
  struct Case {
    std::string path;
    std::string error_part;
  };
  // The cases fail at different steps. Below "plain" no directory can be made, since a parent is a
  // regular file. "hasdir" resolves to hasdir/data.db, which is itself a directory and cannot be
  // opened for writing. "junk.db" gets as far as SQLite.
  std::vector<Case> cases = {
      {tmp.Join("plain/sub"), "not a directory"},
      {tmp.Join("plain/sub/x.db"), "not a directory"},
      {tmp.Join("hasdir"), "is a directory"},
      {tmp.Join("junk.db"), "file is not a database"},
  };
  if (::geteuid() != 0) {  // permission bits do not bind root
    ::mkdir(tmp.Join("locked").c_str(), 0500);
    // Mode 0500 lacks the write bit, so nothing can be created inside the directory.
    cases.push_back({tmp.Join("locked/db"), "permission denied"});
  }
  for (const auto& c : cases) {
    auto db = NewDB(c.path);
    ASSERT_FALSE(db) << c.path;
    // Compared without regard to case, because the system's own error texts start with a capital,
    // as in "Not a directory".
    EXPECT_TRUE(base::ContainsFold(db.error().Message(), c.error_part)) << c.path << ": " << db.error().Message();
  }
}

TEST(NewDB, BringsAnOlderDatabaseUpToDateWithoutTouchingRows) {
  TempDir tmp;
  const std::string file = tmp.Join("data.db");
  // Three tables lack most of today's columns, two tables are missing altogether, and assets has a
  // column the engine does not know. Each row inserted here is looked up again after the upgrade.
  RawExec(file,
          "CREATE TABLE download_tasks (id text, name text, url text, status text, created_date datetime, "
          "PRIMARY KEY (id));"
          "INSERT INTO download_tasks VALUES ('t1', 'old', 'http://x', 'success', '2024-01-02 03:04:05+00:00');"
          "CREATE TABLE plugins (id text, name text, type text, PRIMARY KEY (id));"
          "INSERT INTO plugins VALUES ('p1', 'P', 'aria2');"
          "CREATE TABLE assets (id text, path text, extra text, PRIMARY KEY (id));"
          "INSERT INTO assets VALUES ('a1', '/v.mp4', 'kept');");
  auto db = MustOpen(tmp.path());
  ASSERT_TRUE(db);
  auto& h = db->Handle();
  // Missing columns are added after the existing ones.
  EXPECT_EQ(Columns(h, "download_tasks"),
            (std::vector<std::string>{"id text pk", "name text", "url text", "status text", "created_date datetime",
                                      "type text", "folder text", "headers text", "is_live numeric", "file_path text",
                                      "log text", "archived_at datetime", "updated_date datetime", "error text",
                                      "format text", "run_dir text"}));
  // One joins the columns with "|" and shows SQL NULL as the word NULL, so the last two fields say
  // that added columns without a default stay NULL in old rows.
  EXPECT_EQ(One(h, "SELECT id, name, url, status, created_date, type, archived_at FROM download_tasks"),
            "t1|old|http://x|success|2024-01-02 03:04:05+00:00|NULL|NULL");
  // A column added with a default shows that default in existing rows too, hence {} for a plugin
  // that was stored without settings. The type aria2 is a current name and stays.
  EXPECT_EQ(One(h, "SELECT id, name, type, advanced_settings FROM plugins"), "p1|P|aria2|{}");
  EXPECT_EQ(One(h, "SELECT id, path, extra FROM assets"), "a1|/v.mp4|kept") << "unknown columns stay";
  EXPECT_EQ(Rows(h,
                 "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'assets' AND sql IS NOT NULL "
                 "ORDER BY name"),
            (std::vector<std::string>{"idx_assets_created_by_run_id", "idx_assets_path", "idx_assets_source_type"}));
  EXPECT_EQ(Rows(h, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"assets", "conversions", "download_tasks", "favorites", "plugins"}));

  // The repositories read the upgraded rows.
  DownloadTaskRepository repo(db.get());
  auto task = repo.FindByID("t1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Name, "old");
  // The stored text 2024-01-02 03:04:05 with offset +00:00 is 1704164645 seconds after the Unix
  // epoch: 1704153600 for midnight plus 11045 for the time of day.
  EXPECT_EQ(task->CreatedDate, dbx::Timestamp::FromUnix(1704164645));
  // The added columns are NULL in this row, and the reader must turn that into a zero time and
  // false and not fail.
  EXPECT_TRUE(task->UpdatedDate.IsZero());
  EXPECT_FALSE(task->IsLive);
}

// testdata/previous_release.db was written by the engine before the
// creation look-ups had their indexes: twelve tasks (one archived, names
// and URLs repeated), a conversion, a plugin, a favourite and an asset.
TEST(NewDB, APreviousReleaseDatabaseGainsItsIndexesAndKeepsEveryRow) {
  // Works on a copy, because opening the database upgrades it and would change the test data for
  // the next run.
  TempDir tmp;
  const std::string file = tmp.Join("data.db");
  std::filesystem::copy_file(std::string(QUILLON_SOURCE_DIR) + "/internal/repository/testdata/previous_release.db",
                             file);
  const char* kTables[] = {"download_tasks", "conversions", "plugins", "favorites", "assets"};
  // Every row of every table, in the columns the file had (a start may add
  // columns after them).
  std::map<std::string, std::string> columns;
  // Captures the column lists by reference: they are still empty here and must be filled before
  // the first call. Both calls then select the same columns by name, so columns added in between
  // cannot make the two texts differ.
  auto rows = [&](dbx::Database& h) {
    std::string out;
    for (const char* table : kTables) {
      for (const auto& row : Rows(h, "SELECT " + columns[table] + " FROM " + table + " ORDER BY rowid")) {
        out += row + "\n";
      }
    }
    return out;
  };
  std::string before;
  {
    // Opened directly and not through NewDB, which would upgrade the file before its old state is
    // recorded. The block closes this handle before the engine opens the file.
    auto raw = dbx::Database::Open(file, {});
    ASSERT_TRUE(raw);
    for (const char* table : kTables) {
      columns[table] = base::Join(Rows(**raw, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}), ", ");
    }
    before = rows(**raw);
    ASSERT_EQ(One(**raw, "SELECT count(*) FROM download_tasks"), "12");
    // Confirms that the file really is in the earlier state. With one such index now and three
    // after the start, the test shows that the start created the other two.
    ASSERT_EQ(One(**raw, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_download_tasks_live_%'"), "1");
  }
  auto db = MustOpen(tmp.path());
  ASSERT_TRUE(db);
  auto& h = db->Handle();
  EXPECT_EQ(rows(h), before);
  // The count reaches 12 only if all three columns are NULL in every task, so the upgrade has put
  // no values into old rows.
  EXPECT_EQ(One(h, "SELECT count(*) FROM download_tasks WHERE error IS NULL AND format IS NULL AND run_dir IS NULL"),
            "12");
  EXPECT_EQ(Rows(h, "SELECT name FROM sqlite_master WHERE name LIKE 'idx_download_tasks_live_%' ORDER BY name"),
            (std::vector<std::string>{"idx_download_tasks_live_name", "idx_download_tasks_live_newest",
                                      "idx_download_tasks_live_url"}));
  // The look-ups go through them, and answer as before.
  for (const auto& [sql, index] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT id FROM download_tasks WHERE archived_at IS NULL AND name = 'Show E1' ORDER BY id",
            "idx_download_tasks_live_name"},
           {"SELECT id FROM download_tasks WHERE archived_at IS NULL AND url = 'https://media.example/v/1' AND "
            "status IN ('ready', 'waiting', 'downloading')",
            "idx_download_tasks_live_url"}}) {
    // EXPLAIN QUERY PLAN names the index SQLite chose without running the query. An index that
    // exists but does not suit the statement would be missing from this text.
    std::string plan;
    for (const auto& row : Rows(h, "EXPLAIN QUERY PLAN " + sql)) plan += row + "\n";
    EXPECT_NE(plan.find(index), std::string::npos) << sql << "\n" << plan;
  }
  DownloadTaskRepository repo(db.get());
  // Several tasks share names and URLs in this file, so the lookups below also check which of the
  // matching rows wins.
  auto named = repo.FindByName("Show E1");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->ID, "task-101") << "the lowest id of the live tasks with that name";
  auto active = repo.FindActiveByURL("https://media.example/v/0");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->ID, "task-100") << "task-109 with the same URL has finished";
  EXPECT_FALSE(repo.FindActiveByURL("https://media.example/v/3")) << "its only task is archived";
}

TEST(NewDB, ASecondStartChangesNothing) {
  TempDir tmp;
  const std::string file = tmp.Join("data.db");
  // Seeds work for two one-time steps, a table to retire and a legacy type to rewrite, so the
  // first start has something to do that the second must not repeat.
  RawExec(file,
          "CREATE TABLE video_processing_runs (id text);"
          "CREATE TABLE download_tasks (id text, type text, PRIMARY KEY (id));"
          "INSERT INTO download_tasks VALUES ('t1', 'm3u8');");
  std::string first;
  {
    auto db = MustOpen(tmp.path());
    ASSERT_TRUE(db);
    // Taken after the first start, so the comparison is between two upgraded states and not with
    // the old file.
    first = Dump(db->Handle());
  }
  // Read between the two starts; a second start that wrote the backup again, now without the
  // retired table, would give different bytes.
  const std::string backup = ReadFile(file + ".pre-media-module-removal.bak");
  auto db = MustOpen(tmp.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(db->Handle()), first);
  EXPECT_EQ(ReadFile(file + ".pre-media-module-removal.bak"), backup);
}

TEST(NewDB, RetiresTheMediaModuleTablesBehindABackup) {
  struct Case {
    std::string dir;  // the database directory, below the temp dir
    bool installs;
    bool runs;
  };
  // Covers the runs table alone, both tables, and the installs table alone. Quotes in the
  // directory name end up in the path of the database and of its backup, singly in one case and
  // doubled in the other.
  const Case cases[] = {
      {"plain", false, true},
      {"it's here", true, true},  // a single quote in the backup path
      {"both ''quotes'", true, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.Join(c.dir);
    // The raw setup below needs the directory before NewDB has had a chance to create it.
    ASSERT_TRUE(dbx::MakeDirs(dir, 0700));
    const std::string file = dir + "/data.db";
    // An unrelated table that must survive in the live database and also appear in the backup.
    std::string setup = "CREATE TABLE keep (x); INSERT INTO keep VALUES (7);";
    if (c.installs)
      setup += "CREATE TABLE video_processing_installs (id text); INSERT INTO video_processing_installs VALUES ('i');";
    if (c.runs)
      setup += "CREATE TABLE video_processing_runs (id text); INSERT INTO video_processing_runs VALUES ('r');";
    RawExec(file, setup);

    auto db = MustOpen(dir);
    ASSERT_TRUE(db) << c.dir;
    EXPECT_TRUE(Rows(db->Handle(), "SELECT name FROM sqlite_master WHERE name LIKE 'video_processing%'").empty());
    EXPECT_EQ(One(db->Handle(), "SELECT x FROM keep"), "7");

    const std::string backup = file + ".pre-media-module-removal.bak";
    // Opened read-only, so that looking at the backup cannot upgrade or otherwise change it.
    auto saved = dbx::OpenReadOnlyDB(backup);
    ASSERT_TRUE(saved) << c.dir << ": " << saved.error().Message();
    if (c.installs) {
      EXPECT_EQ(One(**saved, "SELECT id FROM video_processing_installs"), "i");
    }
    if (c.runs) {
      EXPECT_EQ(One(**saved, "SELECT id FROM video_processing_runs"), "r");
    }
    // The backup holds the whole database, not just the tables about to be dropped.
    EXPECT_EQ(One(**saved, "SELECT x FROM keep"), "7");
  }
}

TEST(NewDB, AnExistingBackupIsNeverOverwritten) {
  TempDir tmp;
  const std::string file = tmp.Join("data.db");
  RawExec(file, "CREATE TABLE video_processing_runs (id text);");
  // Plain text that is not a database, so any attempt to write or replace the backup would show in
  // the comparison below.
  std::ofstream(file + ".pre-media-module-removal.bak") << "earlier backup";
  auto db = MustOpen(tmp.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(ReadFile(file + ".pre-media-module-removal.bak"), "earlier backup");
  // An earlier backup does not hold up the removal: the table is dropped all the same.
  EXPECT_EQ(One(db->Handle(), "SELECT count(*) FROM sqlite_master WHERE name = 'video_processing_runs'"), "0");
}

TEST(NewDB, BackupFailuresStopStartAndKeepTheTables) {
  struct Case {
    const char* name;
    std::string link_target;  // the backup path is made a symbolic link to this
    std::string error_prefix;
  };
  // Both cases use a symbolic link to reach a different failure. A link to itself makes stat fail
  // with a loop error, which is not the same as a missing file. A link into a missing directory
  // looks like no backup at all to stat, and the failure comes only when the backup is written.
  const Case cases[] = {
      {"backup path cannot be inspected", "self", "inspect local database backup: stat "},
      {"backup cannot be written", "missing-dir/x.bak", "back up local database before retiring media module tables: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string file = tmp.Join("data.db");
    const std::string backup = file + ".pre-media-module-removal.bak";
    RawExec(file, "CREATE TABLE video_processing_runs (id text);");
    const std::string target = c.link_target == "self" ? backup : tmp.Join(c.link_target);
    ASSERT_EQ(::symlink(target.c_str(), backup.c_str()), 0);
    auto db = NewDB(tmp.path());
    ASSERT_FALSE(db) << c.name;
    // A search that may only match at position 0 is a starts-with test; the rest of the message
    // depends on the system.
    EXPECT_EQ(db.error().Message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << db.error().Message();
    // Reopened without NewDB, so no start-up step runs again before the check that the table is
    // still there.
    auto ro = dbx::OpenReadOnlyDB(file);
    ASSERT_TRUE(ro);
    EXPECT_EQ(One(**ro, "SELECT count(*) FROM sqlite_master WHERE name = 'video_processing_runs'"), "1") << c.name;
  }
}

TEST(NewDB, RewritesLegacyPluginTypes) {
  TempDir tmp;
  const std::string file = tmp.Join("data.db");
  // Three types are legacy names. The others check the limits of the rewrite: quillon-core, aria2
  // and custom must stay, and so must M3U8, because the match is case-sensitive.
  RawExec(file,
          "CREATE TABLE download_tasks (id text, type text, PRIMARY KEY (id));"
          "INSERT INTO download_tasks VALUES ('1', 'm3u8'), ('2', 'direct'), ('3', 'bilibili'), ('4', 'quillon-core'),"
          " ('5', 'M3U8'), ('6', 'custom');"
          "CREATE TABLE plugins (id text, type text, PRIMARY KEY (id));"
          "INSERT INTO plugins VALUES ('1', 'm3u8'), ('2', 'direct'), ('3', 'bilibili'), ('4', 'aria2');");
  auto db = MustOpen(tmp.path());
  ASSERT_TRUE(db);
  // The ids are text, but each is a single digit, so sorting them as text keeps the order of
  // insertion.
  EXPECT_EQ(Rows(db->Handle(), "SELECT type FROM download_tasks ORDER BY id"),
            (std::vector<std::string>{"n_m3u8dl-re", "aria2", "bbdown", "quillon-core", "M3U8", "custom"}));
  EXPECT_EQ(Rows(db->Handle(), "SELECT type FROM plugins ORDER BY id"),
            (std::vector<std::string>{"n_m3u8dl-re", "aria2", "bbdown", "aria2"}));
}

// A child process inserting one large batch is killed part-way; the file
// must open cleanly and hold the whole batch or none of it.
TEST(NewDB, KilledInTheMiddleOfABatchLeavesAllOrNothing) {
  // Large enough that the transaction takes a while and outgrows SQLite's page cache, which puts
  // uncommitted pages into the log before the commit.
  constexpr int kBatch = 60000;
  TempDir tmp;
  const std::string file = tmp.Join("data.db");
  // The file is kept from round to round, so this carries the number of rows that survived so far
  // as the base for the next check.
  int64_t committed = 0;
  int killed_mid_batch = 0;
  // Rounds 0-2 kill while the batch is being written; round 3 lets it
  // commit first.
  for (int round = 0; round < 4; ++round) {
    // The child reports through this pipe: 's' just before the batch starts and 'd' once
    // CreateMany has returned successfully.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so it runs none of the test framework's exit handlers
    // and does not flush output buffers copied from the parent.
    if (pid == 0) {
      ::close(pipefd[0]);
      // Opened after the fork, because an SQLite connection must not be carried into a child
      // process. The parent's handle from the round before is already closed.
      auto db = NewDB(tmp.path());
      // Exit codes tell the failing step apart: 2 for opening, 3 for the pipe, 4 for the batch.
      // The parent prints the wait status if the child ends this way.
      if (!db) ::_exit(2);
      DownloadTaskRepository repo(db->get());
      std::vector<model::DownloadTask> tasks(kBatch);
      for (int i = 0; i < kBatch; ++i) {
        tasks[i].Name = "task " + std::to_string(i);
        tasks[i].URL = "http://127.0.0.1/media/" + std::to_string(i) + ".m3u8";
        tasks[i].Type = "quillon-core";
        tasks[i].Status = "ready";
      }
      char c = 's';
      if (::write(pipefd[1], &c, 1) != 1) ::_exit(3);
      if (!repo.CreateMany(tasks)) ::_exit(4);
      c = 'd';
      if (::write(pipefd[1], &c, 1) != 1) ::_exit(3);
      ::pause();
      ::_exit(0);
    }
    // The assertions below return from the test when they fail, so the guard holds the child's pid
    // until waitpid has collected it.
    testing::ChildGuard guard{pid};
    ::close(pipefd[1]);
    char c = 0;
    // Blocks until the child is ready to insert. If the child ended early, the closed pipe gives 0
    // bytes and the assertion fails at once.
    ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    ASSERT_EQ(c, 's');
    if (round == 0) {
      // Wait until the uncommitted batch spills into the log, so the kill
      // lands while the transaction is being written.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      struct stat st {};
      // Polls until the log exceeds 1 MiB. Reaching the deadline is no failure in itself; the kill
      // then goes ahead anyway.
      while (std::chrono::steady_clock::now() < deadline &&
             !(::stat((file + "-wal").c_str(), &st) == 0 && st.st_size > 1024 * 1024)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else if (round < 3) {
      // The log keeps its size from earlier rounds: kill after a delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
    } else {
      // In the last round the parent reads the 'd' here, so it is not looked for again after the
      // kill.
      ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
      ASSERT_EQ(c, 'd');
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child must be gone before the pipe is read again: with its write end closed, the read
    // finds either a 'd' or the end of the pipe and cannot hang.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    guard.pid = -1;
    // A 'd' in the pipe means the batch had committed before the kill.
    const bool done = round == 3 || (::read(pipefd[0], &c, 1) == 1 && c == 'd');
    ::close(pipefd[0]);
    // A child that left through _exit was not stopped by the kill, and its round would prove
    // nothing about interrupted writes.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    if (!done) ++killed_mid_batch;

    auto db = MustOpen(tmp.path());
    ASSERT_TRUE(db);
    // This first open after the kill is also where SQLite recovers from the log, so the integrity
    // check sees the recovered file.
    EXPECT_EQ(One(db->Handle(), "PRAGMA integrity_check"), "ok");
    const int64_t count = std::stoll(One(db->Handle(), "SELECT count(*) FROM download_tasks"));
    // Both totals are allowed because the kill may land after the commit but before the 'd' is
    // written. From a base of 0, the count may be 0 or 60000, but never something between.
    EXPECT_TRUE(count == committed || count == committed + kBatch) << "round " << round << ": " << count;
    if (done) {
      EXPECT_EQ(count, committed + kBatch);
    }
    committed = count;
  }
  // If every batch had finished before its kill, the checks above would pass without testing an
  // interruption.
  EXPECT_GT(killed_mid_batch, 0) << "no kill landed inside a batch";
}

}  // namespace
}  // namespace quillon::repository
