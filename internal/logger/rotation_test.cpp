/*
 * Tests size rotation, clean-up and the day files against real files in a temporary directory.
 * Time comes from FakeClock, so backup names can be written out in full, and the zone is fixed
 * eight hours ahead of UTC because day files go by local date while backup stamps are UTC. The
 * RotatingFile tests that ask for clean-up call WaitForCleanUp before they list the directory,
 * since otherwise a backup might be seen half compressed. The last test covers the name parsers
 * alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "internal/logger/daily_writer.h"
#include "internal/logger/log_names.h"
#include "internal/logger/rotating_file.h"
#include "internal/logger/test_support.h"

namespace quillon::logger {
namespace {

using namespace std::chrono;
using testing::ListDir;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;

// A moment in UTC; the local time is eight hours later, so 16:00 here is already the next local
// day.
TimePoint At(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int ms = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours(h) + minutes(min) + seconds(s) + milliseconds(ms);
}

// A clock the test moves by hand.
struct FakeClock {
  // Shared and atomic, because the function handed out below refers to the same value and may be
  // called from the clean-up thread while the test sets it.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  void Set(TimePoint t) { ms->store(duration_cast<milliseconds>(t.time_since_epoch()).count()); }
  NowFunc Func() const {
    return [ms = ms] { return TimePoint(milliseconds(ms->load())); };
  }
};

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Leaves the other settings at their defaults, among them an age limit of 30 days.
Config DayConfig(const std::string& dir, std::string name = "quillon-core.log") {
  Config cfg;
  cfg.LogDir = dir;
  cfg.LogFileName = std::move(name);
  return cfg;
}

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetZone("XST-8"); }
  TempDir dir_;
  FakeClock clock_;
};

TEST_F(RotationTest, DayFileNameFromBaseDateAndExtension) {
  clock_.Set(At(2025, 3, 1, 2));  // 10:00 local
  const std::pair<std::string, std::string> cases[] = {
      {"quillon-core.log", "quillon-core-2025-03-01.log"},
      {"engine", "engine-2025-03-01"},
      {"a.b.txt", "a.b-2025-03-01.txt"},
  };
  // Each name gets its own writer in the same directory; a name without a dot gets the date at its
  // end, and only the last dot splits.
  for (const auto& [name, file] : cases) {
    DailyRotateWriter w(DayConfig(dir_.path(), name), clock_.Func());
    EXPECT_EQ(w.CurrentPath(), dir_ / file);
    ASSERT_TRUE(w.Write("x\n").has_value());
    EXPECT_EQ(ReadAll(dir_ / file), "x\n");
    EXPECT_EQ(ModeOf(dir_ / file), 0600u);
  }
}

TEST_F(RotationTest, FirstEntryAfterLocalMidnightGoesToTheNewDay) {
  clock_.Set(At(2025, 3, 1, 15, 59, 59, 900));  // 23:59:59.900 local
  DailyRotateWriter w(DayConfig(dir_.path()), clock_.Func());
  ASSERT_TRUE(w.Write("before\n").has_value());
  clock_.Set(At(2025, 3, 1, 16, 0, 0, 100));  // 00:00:00.100 the next day
  ASSERT_TRUE(w.Write("after\n").has_value());
  ASSERT_TRUE(w.Write("again\n").has_value());
  EXPECT_EQ(ReadAll(dir_ / "quillon-core-2025-03-01.log"), "before\n");
  EXPECT_EQ(ReadAll(dir_ / "quillon-core-2025-03-02.log"), "after\nagain\n");
}

TEST_F(RotationTest, OldDayFilesAndOldBackupsAreRemovedAtStart) {
  clock_.Set(At(2025, 3, 1, 4));  // 12:00 local; the cut-off is 2025-01-30 04:00 UTC
  struct Case {
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {"quillon-core-2025-01-01.log", false},
      {"quillon-core-2025-01-30.log", false},  // midnight UTC lies before the cut-off
      {"quillon-core-2025-01-31.log", true},
      {"quillon-core-2025-02-28.log", true},
      {"quillon-core-latest.log", true},
      {"quillon-core-2025-02-30.log", true},  // not a date
      {"quillon-core-2025-1-01.log", true},
      {"quillon-core-2025-01-01.txt", true},
      {"other-2025-01-01.log", true},
      {"quillon-core-2025-01-01.log.gz", true},  // a compressed bare day file is no backup
      // Size-rotated backups of earlier days, judged by their rotation time.
      {"quillon-core-2025-01-01-2025-01-01T10-00-00.000.log.gz", false},
      {"quillon-core-2025-01-01-2025-01-01T10-00-00.000.log", false},
      {"quillon-core-2025-02-01-2025-02-01T10-00-00.000.log.gz", true},
  };
  for (const Case& c : cases) testing::WriteFile(dir_ / c.name, "old\n");
  // Its name has the right form and an old date, so only the file type can save it.
  std::filesystem::create_directory(dir_ / "quillon-core-2024-01-01.log");  // not a regular file

  DailyRotateWriter w(DayConfig(dir_.path()), clock_.Func());
  std::set<std::string> left;
  for (const std::string& n : ListDir(dir_.path())) left.insert(n);
  for (const Case& c : cases) EXPECT_EQ(left.count(c.name), c.kept ? 1u : 0u) << c.name;
  EXPECT_EQ(left.count("quillon-core-2024-01-01.log"), 1u);
}

TEST_F(RotationTest, NoCleanUpWithoutAgeLimit) {
  clock_.Set(At(2025, 3, 1, 4));
  testing::WriteFile(dir_ / "quillon-core-2020-01-01.log", "old\n");
  Config cfg = DayConfig(dir_.path());
  // 0 switches the age limit off, so even a file five years old stays.
  cfg.MaxAge = 0;
  DailyRotateWriter w(cfg, clock_.Func());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "quillon-core-2020-01-01.log"));
}

TEST_F(RotationTest, SizeRotationNamesBackupInUTC) {
  // 01:00 local on March 2nd is still March 1st in UTC.
  clock_.Set(At(2025, 3, 1, 17, 0, 0, 42));
  std::string path = dir_ / "quillon-core-2025-03-02.log";
  RotatingFile f(path, RotationOptions{.max_bytes = 100, .now = clock_.Func()});
  std::string line(39, 'a');
  line += '\n';
  ASSERT_TRUE(f.Write(line).has_value());
  ASSERT_TRUE(f.Write(line).has_value());
  ASSERT_TRUE(f.Write("third\n").has_value());  // 86 bytes: fits
  ASSERT_TRUE(f.Write(line).has_value());       // 126 would exceed 100
  std::string backup = dir_ / "quillon-core-2025-03-02-2025-03-01T17-00-00.042.log";
  EXPECT_EQ(ReadAll(backup), line + line + "third\n");
  // The line that didn't fit is whole in the new file, not split between the two.
  EXPECT_EQ(ReadAll(path), line);
  EXPECT_EQ(ModeOf(path), 0600u);

  // An entry larger than the limit is refused and the file left as it was.
  auto st = f.Write(std::string(101, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadAll(path), line);
}

TEST_F(RotationTest, ExistingFullFileIsRotatedOnFirstWrite) {
  clock_.Set(At(2025, 3, 1, 2, 3, 4, 5));
  std::string path = dir_ / "app-2025-03-01.log";
  // 90 bytes present and 11 to write make 101, over the limit of 100; the first write must move
  // the old file aside.
  testing::WriteFile(path, std::string(90, 'o'));
  RotatingFile f(path, RotationOptions{.max_bytes = 100, .now = clock_.Func()});
  ASSERT_TRUE(f.Write("0123456789\n").has_value());
  EXPECT_EQ(ReadAll(dir_ / "app-2025-03-01-2025-03-01T02-03-04.005.log"), std::string(90, 'o'));
  EXPECT_EQ(ReadAll(path), "0123456789\n");
}

TEST_F(RotationTest, BackupsBeyondCountOrAgeAreRemovedAndTheRestCompressed) {
  std::string path = dir_ / "app.log";
  // A backup from long ago, left by an earlier run.
  testing::WriteFile(dir_ / "app-2024-01-01T00-00-00.000.log", "ancient\n");
  RotatingFile f(
      path,
      RotationOptions{.max_bytes = 10, .max_backups = 2, .max_age_days = 30, .compress = true, .now = clock_.Func()});
  // An entry takes 8 bytes of the 10 allowed, so each write after the first rotates, and the
  // backup is stamped with the second of the write that displaced it: entry 2 carries 00:00:03.
  for (int i = 0; i < 5; i++) {
    clock_.Set(At(2025, 3, 1, 0, 0, i));
    ASSERT_TRUE(f.Write("entry " + std::to_string(i) + "\n").has_value());
    // Waiting here gives every write a finished pass; the first one already drops the 2024 backup
    // for its age.
    f.WaitForCleanUp();
  }
  // Entries 0..3 were moved aside at 00:00:01 .. 00:00:04; the newest two remain.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"app-2025-03-01T00-00-03.000.log.gz",
                                                            "app-2025-03-01T00-00-04.000.log.gz", "app.log"}));
  EXPECT_EQ(Gunzip(dir_ / "app-2025-03-01T00-00-03.000.log.gz"), "entry 2\n");
  EXPECT_EQ(Gunzip(dir_ / "app-2025-03-01T00-00-04.000.log.gz"), "entry 3\n");
  EXPECT_EQ(ModeOf(dir_ / "app-2025-03-01T00-00-04.000.log.gz"), 0600u);
  EXPECT_EQ(ReadAll(path), "entry 4\n");

  // Thirty days and a second later both remaining backups are too old.
  clock_.Set(At(2025, 3, 31, 0, 0, 5));
  // The write makes a third backup: 00:00:03 goes by count, 00:00:04 by age, since it lies before
  // the cut-off at March 1st 00:00:05.
  ASSERT_TRUE(f.Write("entry 5\n").has_value());
  f.WaitForCleanUp();
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"app-2025-03-31T00-00-05.000.log.gz", "app.log"}));
}

TEST_F(RotationTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  clock_.Set(At(2025, 3, 1));
  std::string path = dir_ / "app.log";
  // With the defaults no clean-up starts, so the listing needs no wait.
  RotatingFile f(path, RotationOptions{.max_bytes = 8, .now = clock_.Func()});
  // Each line has 7 bytes and the limit is 8, so four writes rotate three times; the clock stands
  // still and BackupPath steps on to the next free millisecond.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(f.Write("line " + std::to_string(i) + "\n").has_value());
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"app-2025-03-01T00-00-00.000.log", "app-2025-03-01T00-00-00.001.log",
                                      "app-2025-03-01T00-00-00.002.log", "app.log"}));
}

TEST_F(RotationTest, ConcurrentWritersNeverInterleaveOrLoseLines) {
  clock_.Set(At(2025, 3, 1));
  std::string path = dir_ / "app.log";
  auto f =
      std::make_unique<RotatingFile>(path, RotationOptions{.max_bytes = 4096, .compress = true, .now = clock_.Func()});
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        // The thread and line numbers make each line unique, and the 0 to 36 dots vary its length,
        // so files fill at different points.
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(i % 37), '.') + "\n";
        ASSERT_TRUE(f->Write(line).has_value());
        // Threads push the clock back and forth, so stamps may repeat or run backwards and free
        // names must still be found.
        if (i % 50 == 0) clock_.Set(At(2025, 3, 1) + milliseconds(t * 1000 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Until then a backup may exist both plain and compressed, and its lines would be counted twice.
  f->WaitForCleanUp();
  f.reset();

  std::multiset<std::string> seen;
  for (const std::string& name : ListDir(dir_.path())) {
    std::string text = name.ends_with(".gz") ? Gunzip(dir_ / name) : ReadAll(dir_ / name);
    // A file that ends without a line break would mean an entry split by rotation.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
    for (const std::string& line : testing::Lines(text)) seen.insert(line);
  }
  // The multiset keeps duplicates, so this total catches extra and missing lines, and the counts
  // below tell which.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kLines; i++) {
      std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(static_cast<size_t>(i % 37), '.');
      EXPECT_EQ(seen.count(line), 1u) << line;
    }
  }
}

TEST(LogNamesTest, BackupTimeRoundTripsAndRejectsOtherText) {
  TimePoint t = At(2025, 12, 31, 23, 59, 58, 7);
  EXPECT_EQ(FormatBackupTime(t), "2025-12-31T23-59-58.007");
  EXPECT_EQ(ParseBackupTime("2025-12-31T23-59-58.007"), t);
  // In turn: colons, no milliseconds, month 13, hour 24, no time at all.
  for (const char* bad : {"2025-12-31T23:59:58.007", "2025-12-31T23-59-58", "2025-13-01T00-00-00.000",
                          "2025-12-31T24-00-00.000", "2025-12-31"}) {
    EXPECT_FALSE(ParseBackupTime(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDate("2024-02-29"), At(2024, 2, 29));
  // 2023 has no February 29th, and the others break the fixed ten-character form.
  for (const char* bad : {"2023-02-29", "2024-2-29", "latest", "2024-02-29x", ""}) {
    EXPECT_FALSE(ParseDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quillon::logger
