#include "internal/pkg/downloader/runner/pty_runner.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base/strings.h"
#include "common/base/temp_dir.h"
#include "internal/pkg/downloader/runner/line_splitter.h"

namespace quillon::runner {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kSh = "/bin/sh";
constexpr const char* kPython = "/usr/bin/python3";

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("QUILLON_SOURCE_DIR");
  return std::string(src ? src : ".") + "/internal/pkg/downloader/runner/testdata/" + name;
}

// Lines gathered from the reading thread.
class Collector {
 public:
  LineFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  Lines All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines with provisional deliveries folded into the line that
  // completed them: how many provisional copies appear depends on how the
  // terminal happened to chunk the output.
  Lines Complete() {
    Lines all = All(), out;
    for (size_t i = 0; i < all.size(); ++i) {
      if (i + 1 < all.size() && all[i + 1].starts_with(all[i])) continue;
      out.push_back(all[i]);
    }
    return out;
  }
  // After the run: the first complete line that starts with prefix.
  std::string Line(const std::string& prefix) {
    for (const auto& l : Complete()) {
      if (l.starts_with(prefix)) return l;
    }
    return {};
  }
  // During the run: polls until a line that starts with prefix is known to
  // be complete, because a later delivery is not its continuation.
  std::string WaitForComplete(const std::string& prefix, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Lines all = All();
      for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].starts_with(prefix) && !all[i + 1].starts_with(all[i])) return all[i];
      }
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

 private:
  std::mutex mu_;
  Lines lines_;
};

// The number after prefix in the first line that starts with it.
pid_t PidAfter(const std::string& line, const std::string& prefix) {
  return line.starts_with(prefix) ? pid_t(std::atoi(line.c_str() + prefix.size())) : -1;
}

// A /proc file's text, empty when it cannot be read. Plain read(2): the
// process may exit while its file is read, which makes an ifstream throw.
std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// True once pid is gone or a zombie (a zombie is dead; its reaper may be
// a process this test does not control).
bool Dead(pid_t pid) {
  std::string content = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (content.empty()) return true;
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (Dead(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(PTYRunnerTest, DeliversRedrawnProgressLines) {
  PTYRunner r;
  Collector c;
  auto st = r.Run(base::Background(), kSh, {Fixture("progress.sh")}, c.Func());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(c.Complete(), (Lines{
                              "Connecting",
                              "\x1b[32m[10%]\x1b[0m at 1MiB/s",
                              "\x1b[32m[20%]\x1b[0m at 1MiB/s",
                              "\x1b[32m[30%]\x1b[0m at 1MiB/s",
                              "\x1b[2K50%\b\b\b done",
                          }));
  for (const auto& l : c.All()) EXPECT_FALSE(l.empty());
}

TEST(PTYRunnerTest, OutputEdgeCases) {
  struct Case {
    const char* name;
    std::string script;
    Lines want_complete;
  };
  const Case cases[] = {
      {"an unterminated line arrives anyway", "no_newline.sh", {"never ends a line"}},
      {"bytes that are not UTF-8 pass unchanged", "bad_utf8.sh", {"bad \xff\xfe \xc3\b end"}},
  };
  for (const Case& c : cases) {
    PTYRunner r;
    Collector col;
    auto st = r.Run(base::Background(), kSh, {Fixture(c.script)}, col.Func());
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(col.Complete(), c.want_complete) << c.name;
  }
}

// The last words of a program that exits at once are still in the terminal
// when its exit is seen; they must not be lost.
TEST(PTYRunnerTest, OutputLeftInTheTerminalAtExitIsRead) {
  for (int i = 0; i < 50; ++i) {
    PTYRunner r;
    Collector col;
    auto st = r.Run(base::Background(), "/bin/echo", {"final words"}, col.Func());
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_EQ(col.Complete(), (Lines{"final words"})) << "run " << i;
  }
}

TEST(PTYRunnerTest, LineBeyondTheCapIsDroppedAndReadingGoesOn) {
  PTYRunner r;
  Collector col;
  auto st = r.Run(base::Background(), kPython, {Fixture("long_line.py")}, col.Func());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  for (const auto& l : col.All()) EXPECT_LE(l.size(), LineSplitter::kMaxPending + 4096);
  Lines got = col.Complete();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(Lines(got.end() - 2, got.end()), (Lines{"after", "end"}));
}

TEST(PTYRunnerTest, ExitResultsAndStartErrors) {
  const std::string dir = ::testing::TempDir();
  const std::string not_executable = dir + "/plain.txt";
  std::ofstream(not_executable) << "just text\n";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"exit status 0", kSh, {"-c", "exit 0"}, ""},
      {"exit status", kSh, {"-c", "exit 3"}, "exit status 3"},
      {"killed by a signal", kSh, {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"killed hard", kSh, {"-c", "kill -KILL $$"}, "signal: killed"},
      {"found in PATH", "sh", {"-c", "exit 0"}, ""},
      {"missing program",
       "/nonexistent/downloader",
       {},
       "fork/exec /nonexistent/downloader: no such file or directory"},
      {"not executable", not_executable, {}, "fork/exec " + not_executable + ": permission denied"},
      {"unknown name",
       "quillon-no-such-program",
       {},
       "exec: \"quillon-no-such-program\": executable file not found in $PATH"},
      {"empty name", "", {}, "exec: no command"},
  };
  for (const Case& c : cases) {
    PTYRunner r;
    Collector col;
    auto st = r.Run(base::Background(), c.program, c.args, col.Func());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
    }
  }
  PTYRunner r;
  auto missing = r.Run(base::Background(), "/nonexistent/downloader", {}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

TEST(PTYRunnerTest, ChildOwnsAFreshTerminal) {
  PTYRunner r;
  Collector c;
  auto st = r.Run(base::Background(), kPython, {Fixture("tty_info.py")}, c.Func());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(c.Line("size"), "size 100 1000");
  EXPECT_EQ(c.Line("leader"), "leader True foreground True tty True");
  EXPECT_EQ(c.Line("blocked"), "blocked 0000000000000000");
}

// The child holds its terminal as 0-2 and nothing else: no terminal, pipe
// or eventfd of a run started by another thread, and nothing the test
// process itself inherited or opened.
TEST(PTYRunnerTest, ConcurrentRunsLeakNoDescriptorsIntoEachOther) {
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  auto worker = [&] {
    for (int i = 0; i < 15; ++i) {
      PTYRunner r;
      Collector c;
      auto st = r.Run(base::Background(), kPython, {Fixture("tty_info.py")}, c.Func());
      std::string fds = c.Line("fds ");
      bool bad = !st.has_value() || fds.empty();
      for (const std::string& entry : base::Fields(fds.substr(fds.empty() ? 0 : 4))) {
        if (std::atoi(entry.substr(0, entry.find('=')).c_str()) > 2) bad = true;
      }
      if (bad) {
        ++failures;
        std::lock_guard lock(mu);
        if (first_failure.empty()) first_failure = fds;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// Cancelled once the program has printed the line "<prefix><pid>" (and
// the next one); the process of that pid must die with the run.
TEST(PTYRunnerTest, CancelKillsWhatTheRunStarted) {
  struct Case {
    const char* name;
    const char* fixture;
    std::string prefix;
  };
  const Case cases[] = {
      {"a program that ignores SIGTERM", "ignore_term.sh", "ready "},
      {"the worker a wrapper keeps running as its child", "fork_keep.sh", "child "},
  };
  for (const Case& tc : cases) {
    PTYRunner r(300ms);
    Collector c;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread stopper([&, cancel = cancel] {
      c.WaitForComplete(tc.prefix);
      cancel();
    });
    auto st = r.Run(ctx, kSh, {Fixture(tc.fixture)}, c.Func());
    stopper.join();
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << tc.name << ": " << st.error().Message();
    pid_t pid = PidAfter(c.Line(tc.prefix), tc.prefix);
    ASSERT_GT(pid, 0) << tc.name;
    EXPECT_TRUE(EventuallyDead(pid)) << tc.name << " survived the cancellation";
  }
}

// A stop asks first: the program's group gets SIGTERM and the time to write
// what it needs to continue, and Run returns only once it is gone, with
// every line it printed while winding down delivered. A program that does
// not end within the grace is killed.
TEST(PTYRunnerTest, StopLetsTheProgramSaveItsStateWithinTheGrace) {
  constexpr auto kGrace = 1500ms;
  struct Case {
    const char* name;
    const char* fixture;
    std::string prefix;     // the line after which the run is cancelled
    std::string last_line;  // printed while winding down; empty: none
    bool saves;
  };
  const Case cases[] = {
      {"the program itself saves", "save_on_term.sh", "ready ", "saving state", true},
      {"a worker in the program's group saves", "worker_saves_on_term.sh", "child ", "worker saving", true},
      {"a program that ignores SIGTERM", "ignore_term.sh", "ready ", "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    quillon::testing::TempDir tmp;
    const std::string state = tmp.path() + "/state";
    PTYRunner r(kGrace);
    Collector c;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::chrono::steady_clock::time_point cancelled;
    std::thread stopper([&, cancel = cancel] {
      c.WaitForComplete(tc.prefix);
      cancelled = std::chrono::steady_clock::now();
      cancel();
    });
    auto st = r.Run(ctx, kSh, {Fixture(tc.fixture), state}, c.Func());
    auto took = std::chrono::steady_clock::now() - cancelled;
    stopper.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Message();
    pid_t pid = PidAfter(c.Line(tc.prefix), tc.prefix);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Dead(pid)) << "Run returned before the program was gone";
    if (tc.saves) {
      EXPECT_EQ(ReadProcFile(state), "saved\n");
      EXPECT_EQ(c.Line(tc.last_line), tc.last_line) << ::testing::PrintToString(c.All());
      EXPECT_LT(took, kGrace);
    } else {
      EXPECT_GE(took, kGrace);
      EXPECT_LT(took, kGrace + 5s);
    }
  }
}

TEST(PTYRunnerTest, DeadlineEndsTheRunWithItsError) {
  PTYRunner r;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto st = r.Run(ctx, kSh, {"-c", "sleep 30"}, nullptr);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().Message();

  // A context already ended starts nothing.
  auto [done, cancel_done] = base::WithCancel(base::Background());
  cancel_done();
  Collector c;
  st = r.Run(done, kSh, {"-c", "echo started"}, c.Func());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_TRUE(c.All().empty());
}

TEST(PTYRunnerTest, WorkerLeftBehindByAnExitingWrapperIsKilled) {
  PTYRunner r;
  Collector c;
  auto st = r.Run(base::Background(), kSh, {Fixture("fork_exit.sh")}, c.Func());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  pid_t worker = PidAfter(c.Line("child "), "child ");
  ASSERT_GT(worker, 0);
  EXPECT_TRUE(EventuallyDead(worker));
}

TEST(PTYRunnerTest, ProcessThatLeftTheGroupCannotWedgeTheRun) {
  PTYRunner r;
  Collector c;
  auto start = std::chrono::steady_clock::now();
  auto st = r.Run(base::Background(), kPython, {Fixture("escape.py")}, c.Func());
  auto took = std::chrono::steady_clock::now() - start;
  pid_t stray = PidAfter(c.Line("stray "), "stray ");
  if (stray > 0) ::kill(stray, SIGKILL);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GT(stray, 0);
  EXPECT_LT(took, 30s);
}

TEST(PTYRunnerTest, WithoutCallbackOutputIsDrained) {
  PTYRunner r;
  // Far more than the terminal buffers: a reader that stopped would block
  // the program forever.
  auto st = r.Run(base::Background(), kPython, {Fixture("lines.py"), "200000"}, nullptr);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  st = r.Run(base::Background(), kSh, {"-c", "echo out; exit 4"}, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exit status 4");
}

TEST(PTYRunnerTest, EveryLineIsDeliveredBeforeRunReturns) {
  PTYRunner r;
  Collector c;
  auto st = r.Run(base::Background(), kPython, {Fixture("lines.py"), "20000"}, c.Func());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  Lines got = c.Complete();
  ASSERT_EQ(got.size(), 20000u);
  EXPECT_EQ(got.front(), "line 0 of the output");
  EXPECT_EQ(got.back(), "line 19999 of the output");
}

TEST(PTYRunnerTest, NoLineCallbackStartsAfterCancelledRunReturns) {
  PTYRunner r;
  std::atomic<bool> returned{false};
  std::atomic<int> late{0}, calls{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto on_line = [&, cancel = cancel](std::string_view) {
    if (returned.load()) ++late;
    if (++calls == 200) cancel();
    std::this_thread::sleep_for(100us);  // a subscriber that takes its time
  };
  auto st = r.Run(ctx, "yes", {"progress line"}, on_line);
  returned = true;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late.load(), 0);
}

// Counts of this process's descriptors, threads and child processes.
struct Usage {
  int fds = 0, threads = 0, children = 0;
  bool operator==(const Usage&) const = default;
};

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

int CountChildren() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string content = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
      auto close = content.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(content.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self) ++n;
    }
    ::closedir(d);
  }
  return n;
}

Usage Measure() {
  Usage u;
  u.fds = CountEntries("/proc/self/fd") - 1;  // less the one opendir holds
  u.threads = CountEntries("/proc/self/task");
  u.children = CountChildren();
  return u;
}

// Detached reading and waiting threads of cancelled runs end shortly
// after Run returns; wait for the counts to settle.
Usage SettleTo(const Usage& want) {
  Usage now = Measure();
  for (int i = 0; i < 1000 && !(now == want); ++i) {
    std::this_thread::sleep_for(10ms);
    now = Measure();
  }
  return now;
}

TEST(PTYRunnerTest, ThousandRunsLeakNothing) {
  PTYRunner r;
  // Warm up what lives for the process once started: whatever the library
  // and the sanitizers allocate, and the thread that fires deadlines.
  ASSERT_TRUE(r.Run(base::Background(), "/bin/true", {}, nullptr).has_value());
  base::WithTimeout(base::Background(), 1h).second();
  const Usage before = Measure();

  for (int i = 0; i < 1000; ++i) {
    Collector c;
    auto st = r.Run(base::Background(), "/bin/true", {}, i % 2 ? c.Func() : nullptr);
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().Message();
  }
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5ms);
    auto st = r.Run(ctx, kSh, {"-c", "sleep 30"}, nullptr);
    cancel();
    ASSERT_FALSE(st.has_value());
  }
  auto failed = r.Run(base::Background(), "/nonexistent/program", {}, nullptr);
  ASSERT_FALSE(failed.has_value());

  Usage after = SettleTo(before);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.children, before.children);
}

}  // namespace
}  // namespace quillon::runner
