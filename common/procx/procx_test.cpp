/*
 * Runs real programs, mostly small sh scripts, and compares their combined output, exit status,
 * error text and error kind with fixed expectations. Table rows go through CombinedOutput,
 * RunCommand or the pair Start and Wait, while LookPath and ExitStatusResult are called directly
 * on prepared files and numbers. Some tests change state that belongs to the whole process or
 * thread, namely PATH, the working directory and the handling of SIGTERM, and put it back so that
 * later tests start from the same ground. Tests that end a long sleep also measure the elapsed
 * time against a shared bound.
 */
#include "common/procx/procx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base/temp_dir.h"

namespace quillon::procx {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument after -c, so only sh interprets it. The directory stays empty
// and the environment unset; a test that needs them fills in the fields afterwards.
Command Sh(std::string script) { return Command{"sh", {"-c", std::move(script)}, {}, std::nullopt}; }

// Generous bound for "returned promptly" on a loaded machine; the programs
// below would otherwise run for 30 s.
constexpr auto kPrompt = 10s;

TEST(CombinedOutputTest, CollectsBothStreamsAndReportsExit) {
  struct Case {
    std::string script;
    std::string output;
    int exit_status;
    std::string error;  // empty: no error
  };
  // In the first row the line from standard error must land between the two from standard output,
  // so the order of writing has to survive the merge. In the third, $$ is the shell's own pid: it
  // kills itself, leaves no exit code, and -1 is reported instead.
  const Case cases[] = {
      {"echo out; echo err >&2; echo again", "out\nerr\nagain\n", 0, ""},
      {"printf partial; exit 3", "partial", 3, "exit status 3"},
      {"kill -KILL $$", "", -1, "signal: killed"},
      {"read line; echo \"stdin:$line.\"", "stdin:.\n", 0, ""},  // standard input is empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = CombinedOutput(base::Background(), Sh(c.script));
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit_status, c.exit_status);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the empty error of a
      // successful run is not dereferenced.
      EXPECT_TRUE(r.ok()) << r.error->Message();
    } else {
      // ASSERT leaves the test here, before the lines below dereference an error that is not
      // there.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_TRUE(base::Is(*r.error, ErrExitStatus()));
    }
  }
}

// Three ways to fail before the program runs: a bare name the search cannot find, a path with a
// slash that does not exist, and a missing working directory. The first must be ErrNotFound, the
// other two base::ErrNotExist.
TEST(CombinedOutputTest, StartFailuresAreErrors) {
  RunResult missing = CombinedOutput(base::Background(), Command{"quillon-no-such-program", {}, {}, std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(), "exec: \"quillon-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(base::Is(*missing.error, ErrNotFound()));

  RunResult absent = CombinedOutput(base::Background(), Command{"/nonexistent/prog", {}, {}, std::nullopt});
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(base::Is(*absent.error, base::ErrNotExist())) << absent.error->Message();

  // The program "true" is an ordinary one, so the directory is what makes this start fail.
  RunResult bad_dir = CombinedOutput(base::Background(), Command{"true", {}, "/nonexistent/dir", std::nullopt});
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_TRUE(base::Is(*bad_dir.error, base::ErrNotExist())) << bad_dir.error->Message();
}

// Sets PATH (or unsets it, for nullopt) for one test and puts it back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::optional<std::string>& value) {
    // The value is copied before PATH changes, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was unset, which is not the same as PATH being an empty string; the destructor
  // restores either state.
  std::optional<std::string> old_;
};

// The temporary stream closes the file at the end of its statement. Setting the permissions
// afterwards replaces the mode, so the result does not depend on the umask.
void WriteFile(const std::string& path, std::filesystem::perms perms) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(path, perms);
}

// Directory "a" comes before "b" in the usual search path and holds the entries that must be
// skipped, while "b" holds the usable ones. Only tool-first is usable in both, so it shows that
// the earlier directory wins.
TEST(LookPathTest, SearchRules) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const auto exec = fs::perms::owner_all;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "a/tool-dir");                                       // a directory is never a match
  WriteFile(dir / "a/tool-plain", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  WriteFile(dir / "b/tool-plain", exec);
  WriteFile(dir / "b/tool-dir", exec);
  WriteFile(dir / "a/tool-first", exec);
  WriteFile(dir / "b/tool-first", exec);
  WriteFile(dir / "b/tool-rel", exec);
  const std::string a = dir / "a", b = dir / "b";
  struct Case {
    std::string name;
    std::optional<std::string> path;
    // When both this and error are empty, the row accepts whatever absolute path is found, since
    // the place of sh differs between systems.
    std::string want;   // the file found, or
    std::string error;  // the error's text
    bool not_found = false;
  };
  // The leading colons in "::" give empty entries, which must not stop the search before it
  // reaches "b". The name "./relative/as-is" contains a slash and comes back unchanged although no
  // such file was created: such names are neither searched for nor checked here.
  const Case cases[] = {
      {"tool-plain", a + ":" + b, b + "/tool-plain", ""},
      {"tool-dir", a + ":" + b, b + "/tool-dir", ""},
      {"tool-first", a + ":" + b, a + "/tool-first", ""},
      {"tool-first", "::" + b, b + "/tool-first", ""},
      {"sh", std::nullopt, "", ""},  // PATH unset: the system's default search path
      {"./relative/as-is", a, "./relative/as-is", ""},
      {"", a, "", "exec: no command"},
      {"tool-missing", a + ":" + b, "", "exec: \"tool-missing\": executable file not found in $PATH", true},
      // Reached through a relative entry: refused, whatever comes after it.
      {"tool-rel", "b:" + b, "", "exec: \"tool-rel\": cannot run executable found relative to current directory"},
  };
  std::error_code ec;
  const fs::path old_cwd = fs::current_path();
  // The relative entry "b" in the last row finds tool-rel only from this directory.
  fs::current_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path.value_or("(unset)"));
    // Lives for one pass of the loop, so each row starts from the original PATH.
    ScopedPath scoped(c.path);
    auto got = LookPath(c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
      // Checked in both directions: an empty command and a refused relative match must not pass
      // for "not found".
      EXPECT_EQ(base::Is(got.error(), ErrNotFound()), c.not_found);
    } else if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->front(), '/') << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Leaves the temporary directory before dir goes out of scope; the overload with an error code
  // does not throw.
  fs::current_path(old_cwd, ec);
}

TEST(ExitStatusResultTest, TextsOfWaitStatuses) {
  struct Case {
    int wait_status;    // as waitpid reports it on Linux
    std::string error;  // empty: success
  };
  // Linux keeps the exit code in the second byte and the signal in the low seven bits, with 0x80
  // marking a core dump. So 3 << 8 is 768 and reads as exit status 3, while a bare SIGKILL, 9,
  // reads as a signal.
  const Case cases[] = {
      {0, ""},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait_status);
    base::Status got = ExitStatusResult(c.wait_status);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(base::Is(got.error(), ErrExitStatus()));
    }
  }
}

TEST(CombinedOutputTest, RunsInDirectoryWithGivenEnvironment) {
  // The pid in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("procx-dir-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Command cmd = Sh("pwd; echo \"[$QUILLON_PROCX_A][$HOME]\"");
  cmd.dir = dir.string();
  // This list is the whole environment of the program, not an addition to the caller's: HOME is
  // not in it, so the second pair of brackets prints empty.
  cmd.env = std::vector<std::string>{"QUILLON_PROCX_A=one two", "PATH=/usr/bin:/bin"};
  RunResult r = CombinedOutput(base::Background(), cmd);
  EXPECT_TRUE(r.ok());
  // The comparison uses the canonical path because pwd prints the resolved one when the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(r.output, std::filesystem::canonical(dir).string() + "\n[one two][]\n");
  std::filesystem::remove_all(dir);
}

// printf repeats its format for each remaining argument, so four arguments give four fields ending
// in "|". A shell in between would have expanded $HOME, run id and split at the semicolon.
TEST(CombinedOutputTest, ArgumentsAreNeverInterpretedByAShell) {
  RunResult r =
      CombinedOutput(base::Background(), Command{"printf", {"%s|", "$HOME", "a b", "`id`", ";ls"}, {}, std::nullopt});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "$HOME|a b|`id`|;ls|");
}

TEST(CombinedOutputTest, ContextEndKillsTheWholeProcessGroup) {
  struct Case {
    std::string name;
    std::string script;
    bool cancel;  // else a deadline
  };
  // In the first row the background sleep inherits the output, so killing the shell alone would
  // leave a writer behind. In the second the output closes at once, and Wait must still react to
  // the cancel while the program runs on.
  const Case cases[] = {
      {"deadline with a background descendant", "sleep 30 & echo started; sleep 30; wait", false},
      {"cancel after closing the output", "exec >/dev/null 2>&1; sleep 30", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.cancel ? base::WithCancel(base::Background()) : base::WithTimeout(base::Background(), 300ms);
    auto child = Start(Sh(c.script));
    ASSERT_TRUE(child.has_value());
    // Kept because the process group is probed by this number after Wait has returned.
    pid_t pid = (*child)->Pid();
    std::thread canceller;
    if (c.cancel) {
      // The thread gets its own copy of the cancel function and calls it after a pause, to let
      // Wait begin blocking first.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    auto began = std::chrono::steady_clock::now();
    RunResult r = (*child)->Wait(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kPrompt);
    // Joined before the next ASSERT can return, since destroying a joinable std::thread terminates
    // the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(*r.error, c.cancel ? base::ErrCanceled() : base::ErrDeadlineExceeded()));
    if (!c.cancel) {
      EXPECT_EQ(r.output, "started\n");
    }
    // Nothing of the group survives: the background sleep is gone too.
    bool gone = false;
    // Signal 0 delivers nothing and only asks whether the group still exists. A killed descendant
    // stays in it until its new parent reaps it, hence up to 200 tries of 10 ms, about 2 s.
    for (int i = 0; i < 200 && !gone; i++) {
      gone = kill(-pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    cancel();
  }
}

TEST(CombinedOutputTest, ProgramStartsWithDefaultSignals) {
  // A caller that blocks or ignores SIGTERM must not pass that on.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked mask and an ignored signal both survive exec, so unless they are reset for the
  // child, the script would outlive its own SIGTERM and print "survived".
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old_action);

  RunResult r = CombinedOutput(base::Background(), Sh("kill -TERM $$; sleep 5; echo survived"));

  // Restored before the first ASSERT, so a failure does not leave SIGTERM ignored or blocked for
  // later tests.
  sigaction(SIGTERM, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "signal: terminated");
  EXPECT_EQ(r.output, "");
}

TEST(RunCommandTest, TrimsOutputAndWrapsFailures) {
  struct Case {
    std::string script;
    std::string output;
    std::string error;
  };
  // The error text is built from the program name, the cause and the trimmed output. In the third
  // row there is no output, and the last part goes away together with its colon.
  const Case cases[] = {
      {"printf '  hello \\n\\n'", "hello", ""},
      {"echo '  boom  ' >&2; exit 2", "boom", "sh: exit status 2: boom"},
      {"exit 4", "", "sh: exit status 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = RunCommand(10s, "sh", {"-c", c.script});
    EXPECT_EQ(r.output, c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_TRUE(base::Is(*r.error, ErrExitStatus()));
    }
  }
}

// Unlike an exit failure, a timeout is not prefixed with the program name or followed by the
// output; what was printed before the deadline still comes back, trimmed.
TEST(RunCommandTest, DeadlineErrorWhateverTheProgramDid) {
  auto began = std::chrono::steady_clock::now();
  RunResult r = RunCommand(200ms, "sh", {"-c", "echo '  partial '; sleep 30; exit 0"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPrompt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->SameAs(base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.output, "partial");
}

// The name appears twice: the outer one is the prefix RunCommand adds, the quoted one belongs to
// the search error, which base::Is must still find inside.
TEST(RunCommandTest, MissingProgramNamesItself) {
  RunResult r = RunCommand(5s, "quillon-no-such-tool", {"-x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(),
            "quillon-no-such-tool: exec: \"quillon-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(base::Is(*r.error, ErrNotFound()));
}

}  // namespace
}  // namespace quillon::procx
