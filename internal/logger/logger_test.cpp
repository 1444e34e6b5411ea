/*
 * Tests the logger end to end through its public calls, reading back the day file and the captured
 * standard streams. Each test works in its own temporary directory, and where output is compared
 * the clock stands at 12:00 local time, so file names and time stamps are known in advance. Init
 * replaces the process-wide logger, so the tests begin by installing their own. Redirect captures
 * a stream until Restore, which hands back the text.
 */
#include "internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/logger/test_support.h"

namespace quillon::logger {
namespace {

using testing::ReadAll;
using testing::TempDir;

// 04:00 UTC, which is 12:00 in the zone set by SetUp.
TimePoint Noon() { return std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(4); }
NowFunc Fixed(TimePoint t) {
  return [t] { return t; };
}

// Sends one of the process's standard streams to a file for the scope.
class Redirect {
 public:
  Redirect(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    // The duplicate keeps the real stream open, so Restore can put it back.
    saved_ = dup(fd_);
    int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, fd_);
    // The stream's own descriptor keeps the file open from here on.
    close(file);
  }
  ~Redirect() { Restore(); }
  // Puts the stream back once, however often it is called, and returns what the file holds; saved_
  // at -1 marks it as done.
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    return ReadAll(path_);
  }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westwards, so XST-8 is eight hours ahead of UTC.
  void SetUp() override { testing::SetZone("XST-8"); }
  Config Cfg(std::string level = "info", bool console = false) {
    Config cfg;
    cfg.LogDir = dir_ / "logs";
    cfg.Level = std::move(level);
    cfg.Console = console;
    return cfg;
  }
  std::string DayFile() { return ReadAll(dir_ / "logs/quillon-core-2025-03-01.log"); }
  TempDir dir_;
};

TEST_F(LoggerTest, WritesJSONLinesAndConsoleCopiesAtOrAboveTheLevel) {
  ASSERT_TRUE(InitWithClock(Cfg("warn", true), Fixed(Noon())).has_value());
  Redirect out(STDOUT_FILENO, dir_ / "stdout");
  Info("dropped");
  Debugf("dropped %d", 1);
  // The Warn call stands on the next line and Errorf on the one after; both numbers are expected
  // in the output.
  int line = __LINE__ + 1;
  Warn("Task failed", {String("id", "t1"), Err(base::Error::New("exit status 1"))});
  // Errorf takes its location from the Format argument, built at the call.
  Errorf("Failed to load plugins: %v", base::Error::New("bad zip"));
  std::string console = out.Restore();

  std::string caller = "logger/logger_test.cpp:" + std::to_string(line);
  EXPECT_EQ(DayFile(),
            "{\"level\":\"WARN\",\"time\":\"2025-03-01T12:00:00.000+0800\",\"caller\":\"" + caller +
                "\",\"msg\":\"Task failed\",\"id\":\"t1\",\"error\":\"exit status 1\"}\n"
                "{\"level\":\"ERROR\",\"time\":\"2025-03-01T12:00:00.000+0800\",\"caller\":\"logger/logger_test.cpp:" +
                std::to_string(line + 1) + "\",\"msg\":\"Failed to load plugins: bad zip\"}\n");
  EXPECT_EQ(console, "2025-03-01T12:00:00.000+0800\t\x1b[33mWARN\x1b[0m\t" + caller +
                         "\tTask failed\t{\"id\":\"t1\",\"error\":\"exit status 1\"}\n"
                         "2025-03-01T12:00:00.000+0800\t\x1b[31mERROR\x1b[0m\tlogger/logger_test.cpp:" +
                         std::to_string(line + 1) + "\tFailed to load plugins: bad zip\n");
}

TEST_F(LoggerTest, UnknownLevelTextMeansInfo) {
  // Upper-case "WARN" isn't a known level, unlike the "warn" used above.
  ASSERT_TRUE(InitWithClock(Cfg("WARN"), Fixed(Noon())).has_value());
  Debug("no");
  Info("yes");
  EXPECT_NE(DayFile().find("\"msg\":\"yes\""), std::string::npos);
  EXPECT_EQ(DayFile().find("\"msg\":\"no\""), std::string::npos);
}

TEST_F(LoggerTest, InitFailsWhenTheDirectoryCannotBeMade) {
  testing::WriteFile(dir_ / "file", "");
  Config cfg = Cfg();
  // A regular file stands where a parent directory is needed, so the error names that parent and
  // not the full path.
  cfg.LogDir = dir_ / "file/logs";
  auto st = Init(cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mkdir " + (dir_ / "file") + ": not a directory");
}

TEST_F(LoggerTest, AFailedWriteCostsTheEntryNotTheProcess) {
  Config cfg = Cfg();
  cfg.MaxSize = 1;
  ASSERT_TRUE(InitWithClock(cfg, Fixed(Noon())).has_value());
  Redirect err(STDERR_FILENO, dir_ / "stderr");
  // 2 MiB of text against a limit of 1 MiB: refused before any byte is written.
  Info(std::string(2 << 20, 'x'));
  Info("after");
  std::string stderr_text = err.Restore();
  // rfind from position 0 returning 0 means the text starts with this.
  EXPECT_EQ(stderr_text.rfind("2025-03-01T12:00:00.000+0800 write error: write length ", 0), 0u) << stderr_text;
  EXPECT_NE(stderr_text.find("exceeds maximum file size 1048576\n"), std::string::npos);
  EXPECT_EQ(testing::Lines(DayFile()).size(), 1u);
  EXPECT_NE(DayFile().find("\"msg\":\"after\""), std::string::npos);
}

TEST_F(LoggerTest, FatalWritesTheEntryAndExitsWithOne) {
  // The default death test style forks, so the child writes into this
  // test's directory.
  EXPECT_EXIT(
      {
        (void)InitWithClock(Cfg(), Fixed(Noon()));
        Fatalf("Failed to start server: %v", base::Error::New("address already in use"));
      },
      ::testing::ExitedWithCode(1), "");
  // The child has exited by now; its entry is in the shared directory.
  EXPECT_NE(DayFile().find("\"level\":\"FATAL\""), std::string::npos);
  EXPECT_NE(DayFile().find("\"msg\":\"Failed to start server: address already in use\""), std::string::npos);
}

TEST_F(LoggerTest, SyncRecreatesTheDirectory) {
  ASSERT_TRUE(InitWithClock(Cfg(), Fixed(Noon())).has_value());
  std::filesystem::remove_all(dir_ / "logs");
  Sync();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "logs"));
  Info("back");
  EXPECT_NE(DayFile().find("back"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentCallersProduceWholeLines) {
  ASSERT_TRUE(InitWithClock(Cfg("info", true), Fixed(Noon())).has_value());
  Redirect out(STDOUT_FILENO, dir_ / "stdout");
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) Info("entry", {Int("t", t), Int("i", i), String("pad", std::string(300, 'p'))});
    });
  }
  for (auto& th : threads) th.join();
  // Restored before the checks, so that test messages reach the real output.
  std::string console = out.Restore();

  for (const std::string& text : {DayFile(), console}) {
    std::vector<std::string> lines = testing::Lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // As many distinct pairs as lines means no entry is lost or doubled.
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : lines) {
      // Skips the tab-separated prefix of a console line; a file line starts with the brace
      // already.
      std::string json = line.substr(line.find('{'));
      auto parsed = nlohmann::json::parse(json);
      seen.insert({parsed["t"].get<int>(), parsed["i"].get<int>()});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

}  // namespace
}  // namespace quillon::logger
