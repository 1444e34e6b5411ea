/*
 * Drives the database handle against files on disk, each test in its own temporary directory.
 * QueryText and QueryInt fetch a single value for the assertions, while the tests open a handle
 * through OpenDB or OpenReadOnlyDB and go through Exec, Query, With, Read or Transaction. Two
 * tests need real concurrency: one parks a write transaction on a thread while other threads read,
 * and one forks a child that reads through its own handle. Parent and child talk over two pipes,
 * so the sends on one side must match the receives on the other in number and order.
 */
#include "common/dbx/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/dbx/test_support.h"

namespace quillon::dbx {
namespace {

// The last row wins, and a query without rows gives the empty text, as a NULL does. A failure is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::string QueryText(Database& db, const std::string& sql, std::initializer_list<Arg> args = {}) {
  std::string out;
  auto st = db.Query(sql, args, [&](const Row& row) {
    out = row.Text(0);
    return base::Ok();
  });
  EXPECT_TRUE(st) << sql << ": " << st.error().Message();
  return out;
}

// Starts from -1 so that a query without rows cannot be mistaken for a count of 0.
int64_t QueryInt(Database& db, const std::string& sql, std::initializer_list<Arg> args = {}) {
  int64_t out = -1;
  auto st = db.Query(sql, args, [&](const Row& row) {
    out = row.Int64(0);
    return base::Ok();
  });
  EXPECT_TRUE(st) << sql << ": " << st.error().Message();
  return out;
}

TEST(OpenDB, MakesTheDirectoryAndUsesWalWithTheBusyTimeout) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.Join("state"));
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->File(), tmp.Join("state/data.db"));
  struct stat st {};
  EXPECT_EQ(::stat(tmp.Join("state/data.db").c_str(), &st), 0);
  EXPECT_EQ(QueryText(**db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryInt(**db, "PRAGMA busy_timeout"), kBusyTimeoutMs);

  // The dot in "engine.sqlite" makes the path the file itself, so only "other" is made as a
  // directory.
  auto named = OpenDB(tmp.Join("other/engine.sqlite"));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ((*named)->File(), tmp.Join("other/engine.sqlite"));
  EXPECT_EQ(::stat(tmp.Join("other/engine.sqlite").c_str(), &st), 0);
}

TEST(OpenDB, AFileThatIsNotADatabaseFailsWithAClearError) {
  testing::TempDir tmp;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before either opener sees it.
  std::ofstream(tmp.Join("junk.db")) << std::string(4096, 'x');
  for (const auto& open : {OpenDB, OpenReadOnlyDB}) {
    auto db = open(tmp.Join("junk.db"));
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().Message().find("file is not a database"), std::string::npos) << db.error().Message();
  }
}

TEST(Conn, BoundValuesKeepTheirKinds) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.path());
  ASSERT_TRUE(db);
  // Column x has no declared type, so SQLite stores each value as it was bound and typeof reports
  // that kind unconverted.
  ASSERT_TRUE((*db)->Exec("CREATE TABLE v (k text, x)"));
  const Timestamp when = Timestamp::FromUnix(1740809109, 5);
  // Spliced into the SQL, this text would close its literal at the quote; bound as a parameter it
  // must come back unchanged. It is a named variable because its Arg only views it.
  const std::string lvalue = "it's; DROP TABLE v; --";
  struct Case {
    std::string key;
    Arg value;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, "null"},
      {"empty", std::string(), "text"},  // empty text stays text, not NULL
      {"empty_view", std::string_view(), "text"},
      {"text", lvalue, "text"},
      {"owned", std::string("owned text"), "text"},
      {"true", true, "integer"},
      {"int", int64_t{-42}, "integer"},
      {"real", 0.5, "real"},
      {"time", when, "text"},
      {"absent_time", std::optional<Timestamp>(), "null"},
  };
  for (const auto& c : cases) {
    auto r = (*db)->Exec("INSERT INTO v (k, x) VALUES (?, ?)", {c.key, c.value});
    ASSERT_TRUE(r) << c.key << ": " << r.error().Message();
    EXPECT_EQ(*r, 1);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(QueryText(**db, "SELECT typeof(x) FROM v WHERE k = ?", {c.key}), c.type) << c.key;
  }
  EXPECT_EQ(QueryText(**db, "SELECT x FROM v WHERE k = 'text'"), lvalue);
  EXPECT_EQ(QueryInt(**db, "SELECT count(*) FROM v"), static_cast<int64_t>(cases.size())) << "nothing was injected";
  // The timestamp was made with 5 ns, so equality also shows that the stored text keeps single
  // nanoseconds.
  auto st = (*db)->Query("SELECT x FROM v WHERE k = ?", {"time"}, [&](const Row& row) {
    EXPECT_EQ(row.Time(0), when);
    EXPECT_EQ(row.OptionalTime(0), when);
    return base::Ok();
  });
  ASSERT_TRUE(st);
  // A NULL column has a defined result in every reader used here: zero time, absent time and empty
  // text.
  st = (*db)->Query("SELECT x FROM v WHERE k = ?", {"absent_time"}, [&](const Row& row) {
    EXPECT_TRUE(row.IsNull(0));
    EXPECT_TRUE(row.Time(0).IsZero());
    EXPECT_FALSE(row.OptionalTime(0));
    EXPECT_EQ(row.Text(0), "");
    return base::Ok();
  });
  ASSERT_TRUE(st);
}

TEST(Row, TimeColumnReadForms) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.path());
  ASSERT_TRUE(db);
  struct Case {
    std::string literal;
    Timestamp want;
  };
  // The first three texts name the same second: 14:05:09 at +08:00 is 06:05:09 UTC, and a text
  // without an offset is read as UTC. The integer is that second in Unix time. The last three, an
  // unparsable text, a real and a blob, give the zero time.
  const Case cases[] = {
      {"'2025-03-01 14:05:09.5+08:00'", Timestamp::FromUnix(1740809109, 500000000)},
      {"'2025-03-01T06:05:09Z'", Timestamp::FromUnix(1740809109)},
      {"'2025-03-01 06:05:09'", Timestamp::FromUnix(1740809109)},
      {"1740809109", Timestamp::FromUnix(1740809109)},
      {"'not a time'", Timestamp()},
      {"1.5", Timestamp()},
      {"x'00'", Timestamp()},
  };
  for (const auto& c : cases) {
    // The literal is part of the SQL rather than bound, so the column has exactly the type that
    // SQLite gives the literal.
    auto st = (*db)->Query("SELECT " + c.literal, {}, [&](const Row& row) {
      EXPECT_EQ(row.Time(0), c.want) << c.literal;
      return base::Ok();
    });
    ASSERT_TRUE(st) << c.literal;
  }
}

TEST(Conn, ErrorsAreReturnedAndTheStatementStaysUsable) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE u (id text PRIMARY KEY)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO u (id) VALUES (?)", {"a"}));
  // Uses the same SQL text as the inserts before and after it, so the insert of "b" shows that a
  // statement which failed while running can be run again.
  auto dup = (*db)->Exec("INSERT INTO u (id) VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint failed"), std::string::npos) << dup.error().Message();
  EXPECT_TRUE((*db)->Exec("INSERT INTO u (id) VALUES (?)", {"b"}));
  // The table does not exist, so this fails while SQLite compiles the statement, not while it
  // runs.
  EXPECT_FALSE((*db)->Exec("SELECT nonsense FROM nowhere"));
  // The callback's error must come back with its message intact, and the count that follows shows
  // the abandoned query does not block the next one.
  auto stopped = (*db)->Query("SELECT id FROM u", {}, [](const Row&) { return base::Fail("stop here"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stop here");
  EXPECT_EQ(QueryInt(**db, "SELECT count(*) FROM u"), 2);
}

TEST(Conn, NestedUseOfOneStatementAndManyDistinctTexts) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE n (x integer)"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*db)->Exec("INSERT INTO n (x) VALUES (?)", {i}));
  // The row callback runs the very query that is being stepped.
  int pairs = 0;
  // Both queries must go through the Conn that With passes in. Calling the Database's own Query
  // from the callback would lock mu_ a second time on the same thread, which std::mutex does not
  // allow.
  auto st = (*db)->With([&](Conn& c) {
    return c.Query("SELECT x FROM n ORDER BY x", {}, [&](const Row&) {
      return c.Query("SELECT x FROM n ORDER BY x", {}, [&](const Row&) {
        ++pairs;
        return base::Ok();
      });
    });
  });
  ASSERT_TRUE(st) << st.error().Message();
  // Three rows outside times three inside. If both levels shared one cursor, the inner run would
  // disturb the outer one and the count would differ.
  EXPECT_EQ(pairs, 9);
  // More distinct statements than the cache keeps, while one is in use.
  int64_t sum = 0;
  st = (*db)->With([&](Conn& c) {
    // Exactly one row matches, so the loop runs once, with the outer statement still in the middle
    // of its run.
    return c.Query("SELECT x FROM n WHERE x = 0", {}, [&](const Row&) -> base::Status {
      for (int i = 0; i < 300; ++i) {
        // Each number makes a different SQL text, so no iteration can reuse the statement of an
        // earlier one.
        auto r = c.Query("SELECT " + std::to_string(i), {}, [&](const Row& row) {
          sum += row.Int64(0);
          return base::Ok();
        });
        if (!r) return r;
      }
      return base::Ok();
    });
  });
  ASSERT_TRUE(st) << st.error().Message();
  // The sum of 0 to 299 is 44850, so a skipped or repeated result would show.
  EXPECT_EQ(sum, 299 * 300 / 2);
}

TEST(Database, TransactionCommitsOrRollsBackAsAWhole) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (id text PRIMARY KEY)"));
  // The first insert succeeds and the second breaks the primary key. Returning that error is what
  // makes Transaction roll back, so the first row must vanish too.
  auto failed = (*db)->Transaction([](Conn& c) -> base::Status {
    if (auto r = c.Exec("INSERT INTO t (id) VALUES ('a')"); !r) return base::Fail(r.error());
    if (auto r = c.Exec("INSERT INTO t (id) VALUES ('a')"); !r) return base::Fail(r.error());
    return base::Ok();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(QueryInt(**db, "SELECT count(*) FROM t"), 0);
  // Inserting "a" again would fail if the rolled-back row were still there.
  auto ok = (*db)->Transaction([](Conn& c) -> base::Status {
    for (const char* id : {"a", "b"}) {
      if (auto r = c.Exec("INSERT INTO t (id) VALUES (?)", {id}); !r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(QueryInt(**db, "SELECT count(*) FROM t"), 2);
}

// Reads go to read-only connections beside the writer: while a write
// transaction is open, readers on other threads answer at once (with what
// was committed), several at a time, and see the write once it commits.
TEST(Database, ReadsRunBesideAnOpenWrite) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.Join("data.db"));
  ASSERT_TRUE(db) << db.error().Message();
  Database& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE t (v integer)"));
  ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (1)"));

  // mu guards both flags, and cv carries both signals: writing tells the main thread that the
  // transaction is open, release tells the writer to commit.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, release = false;
  std::thread writer([&] {
    auto st = d.Transaction([&](Conn& c) -> base::Status {
      // The insert comes before writing is set, so the readers start only when an uncommitted row
      // exists.
      if (auto r = c.Exec("INSERT INTO t VALUES (2)"); !r) return base::Fail(r.error());
      std::unique_lock lock(mu);
      writing = true;
      cv.notify_all();
      // Waiting gives up mu, so the main thread can check writing and later set release. The limit
      // of 60 seconds lets the transaction end even if readers are stuck behind it; they would
      // then read 3 and fail their check instead of hanging.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      return base::Ok();
    });
    EXPECT_TRUE(st);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return writing; }));
  }
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  // Six threads are more than the kReaders value of 4, so some may have to wait for another reader
  // to finish, but none for the writer.
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      int64_t sum = -1;
      auto st = d.Read([&](Conn& c) {
        return c.Query("SELECT sum(v) FROM t", {}, [&](const Row& row) {
          sum = row.Int64(0);
          return base::Ok();
        });
      });
      EXPECT_TRUE(st);
      EXPECT_EQ(sum, 1) << "the uncommitted row is not seen";
      ++answered;
    });
  }
  // The readers are joined before release is set, so their answers come while the write is still
  // open.
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered.load(), 6) << "no reader waited for the writer";
  {
    // Setting the flag under mu keeps the writer from missing the wakeup between testing release
    // and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  writer.join();
  int64_t after = -1;
  // The writer has been joined, so its commit is done and a new read must see 1 + 2.
  ASSERT_TRUE(d.Read([&](Conn& c) {
    return c.Query("SELECT sum(v) FROM t", {}, [&](const Row& row) {
      after = row.Int64(0);
      return base::Ok();
    });
  }));
  EXPECT_EQ(after, 3);
}

TEST(OpenReadOnlyDB, ResolvesLikeTheEngineAndNeverWrites) {
  testing::TempDir tmp;
  // Without a dot the path means a directory, so the file looked for is "missing/data.db"; the
  // next path has a dot and is itself the file.
  EXPECT_FALSE(OpenReadOnlyDB(tmp.Join("missing"))) << "no data.db in the directory";
  EXPECT_FALSE(OpenReadOnlyDB(tmp.Join("missing.db")));
  {
    // This handle is destroyed at the end of the block, so the read-only one below opens a file
    // that the engine has already closed.
    auto rw = OpenDB(tmp.Join("dir"));
    ASSERT_TRUE(rw);
    ASSERT_TRUE((*rw)->Exec("CREATE TABLE t (x)"));
    ASSERT_TRUE((*rw)->Exec("INSERT INTO t VALUES (1)"));
  }
  auto ro = OpenReadOnlyDB(tmp.Join("dir"));
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ((*ro)->File(), tmp.Join("dir/data.db"));
  EXPECT_EQ(QueryInt(**ro, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(QueryInt(**ro, "PRAGMA busy_timeout"), kBusyTimeoutMs);
  auto write = (*ro)->Exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().Message().find("readonly"), std::string::npos) << write.error().Message();
}

// Writes v to fd / reads it back, for talking to a forked child.
void Send(int fd, int64_t v) { ASSERT_EQ(::write(fd, &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
// A pipe read may return fewer bytes than asked for, so this loops until the whole integer is in.
// End of file or an error gives -1, which no expected message uses.
int64_t Receive(int fd) {
  int64_t v = -1;
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return v;
}

// The child: a reader in another process, as the video player is.
[[noreturn]] void ReaderChild(const std::string& dir, int to_parent, int from_parent) {
  // Gives -1 when the query fails, so that the loop in phase 2 can tell a failure from a count.
  auto count = [](Database& db) {
    int64_t n = -1;
    auto st = db.With([&](Conn& c) {
      return c.Query("SELECT count(*) FROM t", {}, [&](const Row& row) {
        n = row.Int64(0);
        return base::Ok();
      });
    });
    return st ? n : -1;
  };
  // The child opens its own handle after the fork, since a SQLite connection must not be used
  // across one.
  auto db = OpenReadOnlyDB(dir);
  // _exit skips the destructors and exit handlers inherited from the test process. The code tells
  // the parent where the child stopped: 2 for the open, 3 for phase 1.
  if (!db) ::_exit(2);
  // Phase 1: hold a read snapshot open while the engine writes.
  auto held = (*db)->With([&](Conn& c) -> base::Status {
    // A plain BEGIN takes no snapshot yet; the first SELECT does. That count must therefore run
    // before the parent is told to start writing.
    if (auto r = c.Exec("BEGIN"); !r) return base::Fail(r.error());
    int64_t before = -1;
    auto st = c.Query("SELECT count(*) FROM t", {}, [&](const Row& row) {
      before = row.Int64(0);
      return base::Ok();
    });
    if (!st) return st;
    Send(to_parent, before);
    // Only the arrival matters, not the value: it holds the transaction open until the parent's
    // 100 inserts are done.
    Receive(from_parent);  // the parent has written meanwhile
    int64_t during = -1;
    st = c.Query("SELECT count(*) FROM t", {}, [&](const Row& row) {
      during = row.Int64(0);
      return base::Ok();
    });
    if (!st) return st;
    Send(to_parent, during);
    // Ending the transaction gives up the snapshot, so the count sent next can see the new rows.
    if (auto r = c.Exec("COMMIT"); !r) return base::Fail(r.error());
    return base::Ok();
  });
  if (!held) ::_exit(3);
  Send(to_parent, count(**db));
  // Phase 2: read in a loop while the parent keeps writing.
  int64_t failures = 0, last = 0, backwards = 0;
  while (true) {
    const int64_t n = count(**db);
    if (n < 0) ++failures;
    // A failed read leaves last alone. A count of 149 after 150 would be a step back, meaning a
    // later read saw an older state.
    if (n >= 0 && n < last) ++backwards;
    if (n >= 0) last = n;
    // 300 is the parent's final total, 1 + 100 + 199 rows, so the loop ends once the last insert
    // is visible.
    if (n >= 300) break;
  }
  Send(to_parent, failures);
  Send(to_parent, backwards);
  ::_exit(0);
}

TEST(OpenReadOnlyDB, AReaderInAnotherProcessKeepsReadingWhileTheEngineWrites) {
  testing::TempDir tmp;
  auto db = OpenDB(tmp.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x integer)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (0)"));

  // up carries the child's numbers to the parent, down the parent's go signal to the child.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // Does not return, so the child never runs the parent's half of the test.
    ReaderChild(tmp.path(), up[1], down[0]);
  }
  // The parent closes the child's pipe ends next. Otherwise its own copy of the write end would
  // keep up open, and Receive would block forever if the child died.
  testing::ChildGuard guard{pid};
  ::close(up[1]);
  ::close(down[0]);

  EXPECT_EQ(Receive(up[0]), 1) << "the reader's snapshot";
  // The reader holds its snapshot; every write must go through at once
  // rather than wait for it (a blocked write would fail after the timeout).
  for (int i = 1; i <= 100; ++i) {
    auto r = (*db)->Exec("INSERT INTO t VALUES (?)", {i});
    ASSERT_TRUE(r) << r.error().Message();
  }
  Send(down[1], 1);
  EXPECT_EQ(Receive(up[0]), 1) << "the snapshot stays as it was";
  EXPECT_EQ(Receive(up[0]), 101) << "a new read sees the writes";
  // Adds the remaining 199 rows while the child is counting in its loop.
  for (int i = 101; i < 300; ++i) {
    auto r = (*db)->Exec("INSERT INTO t VALUES (?)", {i});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The child sends failures first and backwards second, so these two lines must keep that order.
  EXPECT_EQ(Receive(up[0]), 0) << "failed reads";
  EXPECT_EQ(Receive(up[0]), 0) << "counts that went backwards";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child has been reaped, so its pid may be given to another process and the guard must no
  // longer hold it.
  guard.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(up[0]);
  ::close(down[1]);
}

}  // namespace
}  // namespace quillon::dbx
