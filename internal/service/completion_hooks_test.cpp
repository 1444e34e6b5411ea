/*
 * Exercises the hooks and the completion program end to end, with HTTP over loopback, a database
 * in a temporary directory and real child processes. Each test publishes events on the fixture's
 * bus, waits for the pool to drain, then checks what a receiver, an output file or the task's log
 * recorded. The CompletionHooks object is declared after the configuration and the log it leads
 * to, so its threads are joined before those are destroyed. The machine needs python3, sleep and
 * false on its path.
 */
#include "internal/service/completion_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/base/json.h"
#include "common/base/strings.h"
#include "common/base/temp_dir.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "common/netx/free_port.h"
#include "common/procx/procx.h"
#include "internal/repository/download_task_repository.h"
#include "internal/repository/test_util.h"

namespace quillon::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A hook receiver on 127.0.0.1 that keeps what it was sent.
class Receiver {
 public:
  struct Delivery {
    std::string body, signature, event;
  };
  Receiver() {
    auto router = std::make_shared<httpx::Router>();
    router->POST("/hook", [this](httpx::Request& req, httpx::ResponseWriter& w) {
      {
        // Deliveries come from several pool threads while the test thread reads got_, so both
        // sides take the lock.
        std::lock_guard lock(mu_);
        got_.push_back({std::string(req.Body()), std::string(req.Header().Get("X-Quillon-Signature")),
                        std::string(req.Header().Get("X-Quillon-Event"))});
      }
      // 204 lies in the 2xx range that Deliver accepts, so the sender does not retry.
      w.WriteHeader(204);
    });
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }
  std::string URL() const { return server_->url("/hook"); }
  std::vector<Delivery> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) const {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (Got().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a delivery that arrived during the final sleep.
    return Got().size() >= n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Delivery> got_;
  // Declared last so that it is destroyed first, while the mutex and vector its handler uses still
  // exist.
  std::unique_ptr<httpx::testing::TestServer> server_;
};

// The signature as another program works it out from the bytes received.
std::string SignatureByPython(const std::string& secret, const std::string& body) {
  quillon::testing::TempDir tmp;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // python3 reads them. Binary mode keeps them unchanged, which the signature depends on.
  std::ofstream(tmp / "body", std::ios::binary) << body;
  auto r = procx::RunCommand(
      30s, "python3",
      {"-c", "import hmac,hashlib,sys; print('sha256=' + hmac.new(sys.argv[1].encode(), open(sys.argv[2],'rb').read(), "
             "hashlib.sha256).hexdigest())",
       secret, tmp / "body"});
  // The failure text cannot equal a signature, so the caller's comparison fails and shows why
  // python3 did not run.
  return r.ok() ? r.output : "python3 failed: " + r.output;
}

class CompletionHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = repository::testing::MustOpen(tmp_.Join("data.db"));
    ASSERT_TRUE(db_);
    tasks_ = std::make_unique<repository::DownloadTaskRepository>(db_.get());
  }
  // Returns the record after Create so that a test can publish events under its ID and compare its
  // URL.
  model::DownloadTask Stored(const std::string& name, const std::string& status, const std::string& file) {
    model::DownloadTask t;
    t.URL = "https://media.example/v.mp4?token=abc";
    t.Name = name;
    t.Status = status;
    t.FilePath = file;
    EXPECT_TRUE(tasks_->Create(t));
    return t;
  }

  // The directory is declared before the database, so the database is closed before its directory
  // goes; tasks_ holds a raw pointer to db_ and is destroyed before it.
  quillon::testing::TempDir tmp_;
  std::unique_ptr<repository::DB> db_;
  std::unique_ptr<repository::DownloadTaskRepository> tasks_;
  event::Bus bus_;
};

// Every event a hook names reaches it signed with its secret, whatever
// another hook that is down does meanwhile: the down one is tried four
// times and given up, and the event's publisher never waits for either.
TEST_F(CompletionHooksTest, SignedDeliveriesWhileAnotherReceiverIsDown) {
  Receiver up;
  // A port just found free, where no server of this test listens, stands for the receiver that is
  // down.
  const std::string down = "http://127.0.0.1:" + std::to_string(netx::FreeLoopbackPort()) + "/hook";
  config::Settings settings;
  settings.Hooks = {{up.URL(), {"download-success", "download-failed", "job-succeeded"}, "k3y with spaces"},
                    {down, {"download-success"}, "other"}};
  config::AppConfig cfg(settings);
  CompletionHookOptions options;
  options.backoff = 100ms;
  CompletionHooks hooks(&cfg, &bus_, tasks_.get(), options);

  const auto ok = Stored("clip", "success", "/d/clip.mp4");
  const auto bad = Stored("broken", "failed", "");
  const auto before = std::chrono::steady_clock::now();
  bus_.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{ok.ID, "/d/clip.mp4", ""});
  bus_.Publish(model::kTopicTaskFailed,
               model::TaskFailedPayload{bad.ID, base::Error::New("quillon-core: fragment 3 of 5 unavailable")});
  model::MediaJob job;
  job.JobID = "process:j1";
  job.Status = "succeeded";
  job.Outputs.push_back({"a1", "clip.audio.mp3", "/d/clip.audio.mp3", "audio/mpeg", 10});
  hooks.JobFinished(job);
  // The down hook alone needs at least 700 ms of waits, so a publisher that waited for it would go
  // far past this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms) << "the events waited for their hooks";

  // Waiting for the three good deliveries comes first; WaitIdle then covers the retries to the
  // other hook.
  ASSERT_TRUE(up.WaitFor(3, 30s));
  ASSERT_TRUE(hooks.WaitIdle(60s)) << "the down receiver's retries never ended";
  auto got = up.Got();
  // Checked after the pool is idle, so a delivery sent twice would show up here as a fourth entry.
  ASSERT_EQ(got.size(), 3u);
  // Four workers send in no fixed order, so the deliveries are looked up by event, not by
  // position.
  std::map<std::string, base::Json> by_event;
  for (const auto& d : got) {
    EXPECT_EQ(base::TrimSpace(SignatureByPython("k3y with spaces", d.body)), d.signature) << d.body;
    auto body = base::ParseJson(d.body);
    ASSERT_TRUE(body) << d.body;
    EXPECT_EQ(body->value("event", ""), d.event);
    by_event[d.event] = *body;
  }
  const base::Json& success = by_event["download-success"];
  EXPECT_EQ(success.value("id", ""), ok.ID);
  EXPECT_EQ(success.value("name", ""), "clip");
  EXPECT_EQ(success.value("url", ""), ok.URL);
  EXPECT_EQ(success.value("filePath", ""), "/d/clip.mp4");
  EXPECT_EQ(success.value("status", ""), "success");
  EXPECT_TRUE(success.value("time", "").ends_with("Z")) << success.dump();
  EXPECT_EQ(by_event["download-failed"].value("error", ""), "quillon-core: fragment 3 of 5 unavailable");
  EXPECT_EQ(by_event["download-failed"].value("status", ""), "failed");
  EXPECT_EQ(by_event["job-succeeded"].value("id", ""), "process:j1");
  EXPECT_EQ(by_event["job-succeeded"].value("filePath", ""), "/d/clip.audio.mp3");
  // Retries took 100 + 200 + 400 ms at least before the down hook was given up.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 700ms);
}

// The onComplete program runs once per successful download with each
// placeholder replaced inside its own argument (no shell reads the values),
// and its output lands in the task's log.
TEST_F(CompletionHooksTest, OnCompleteProgramGetsItsArgumentsAndLogs) {
  const std::string out = tmp_.Join("args.txt");
  // Quotes, a variable, a semicolon and spaces would each be changed or acted on by a shell; the
  // name must arrive as one unchanged argument.
  const std::string name = "a \"b\" $HOME; rm -rf x";
  config::Settings settings;
  // With -c, sys.argv[0] is "-c" and sys.argv[1] is the output path; the six templates follow.
  // That makes 8 entries, and 8 - 2 gives the "wrote 6" looked for below.
  settings.OnComplete = {"python3",   "-c",     "import sys; open(sys.argv[1],'w').write('\\n'.join(sys.argv[2:])); "
                                                "print('wrote', len(sys.argv) - 2)",
                         out,         "{filePath}", "name={name}", "{url}", "{id}", "{id}{id}", "{unknown}"};
  config::AppConfig cfg(settings);
  // The messages are published from a pool thread, so the log needs its own lock.
  std::mutex mu;
  std::vector<std::string> log;
  auto sub = bus_.Subscribe(model::kTopicTaskMessage, [&](const model::MessageEvent& e) {
    std::lock_guard lock(mu);
    log.push_back(e.ID + " " + e.Message);
  });
  CompletionHooks hooks(&cfg, &bus_, tasks_.get());
  const auto task = Stored(name, "success", "/d/My File.mp4");
  // With no hooks configured and no program for a failure, this event's work returns early.
  bus_.Publish(model::kTopicTaskFailed, model::TaskFailedPayload{task.ID, base::Error::New("x")});
  bus_.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{task.ID, "/d/My File.mp4", ""});
  // The program runs inside the queued work, so once the pool is idle its file is written and its
  // messages are published.
  ASSERT_TRUE(hooks.WaitIdle(60s));

  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "{id}{id}" gives the ID twice with nothing between, and "{unknown}" passes through because it
  // is not a known key.
  EXPECT_EQ(text, "/d/My File.mp4\nname=" + name + "\n" + task.URL + "\n" + task.ID + "\n" + task.ID + task.ID +
                      "\n{unknown}");
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(log.begin(), log.end(), task.ID + " onComplete: wrote 6"), log.end()) << base::Join(log, "\n");
}

// A program that does not end is killed at its time limit, and one that
// fails says so in the task's log.
TEST_F(CompletionHooksTest, OnCompleteProgramIsTimeLimited) {
  struct Case {
    std::vector<std::string> program;
    // Compared as a prefix, so the missing program's case does not depend on the system's own
    // error wording.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{"sleep", "30"}, "onComplete: failed: context deadline exceeded"},
      {{"false"}, "onComplete: failed: exit status 1"},
      {{"/no/such/program"}, "onComplete: failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program[0]);
    config::Settings settings;
    settings.OnComplete = c.program;
    config::AppConfig cfg(settings);
    std::mutex mu;
    std::vector<std::string> log;
    auto sub = bus_.Subscribe(model::kTopicTaskMessage, [&](const model::MessageEvent& e) {
      std::lock_guard lock(mu);
      log.push_back(e.Message);
    });
    CompletionHookOptions options;
    // Short enough to cut off "sleep 30" early, yet ample for the other two programs, which end by
    // themselves.
    options.program_timeout = 500ms;
    const auto before = std::chrono::steady_clock::now();
    {
      CompletionHooks hooks(&cfg, &bus_, tasks_.get(), options);
      // No task "t1" was stored; the programs here use no placeholders, so the empty title, URL
      // and path do not matter.
      bus_.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{"t1", "", ""});
      ASSERT_TRUE(hooks.WaitIdle(60s));
    }
    // The block above has already destroyed hooks, so this time includes joining its threads. It
    // stays below the 30 seconds that sleep would take if it were not killed.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    std::lock_guard lock(mu);
    bool found = false;
    // The log also holds the "running" line, so every entry is searched rather than just the
    // first.
    for (const auto& l : log) found = found || l.starts_with(c.logged);
    EXPECT_TRUE(found) << base::Join(log, "\n");
  }
}

}  // namespace
}  // namespace quillon::service
