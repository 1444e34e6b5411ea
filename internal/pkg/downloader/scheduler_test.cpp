#include "internal/pkg/downloader/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "internal/logger/test_support.h"
#include "internal/pkg/downloader/errors.h"

namespace quillon::downloader {
namespace {

using namespace std::chrono_literals;

// A downloader whose runs are driven by the test: each run reports what its
// task's script says, then waits for Release or its cancellation.
class FakeDownloader final : public Downloader {
 public:
  struct Script {
    base::Status result;  // returned after release
    std::string destination;
    bool hold = true;  // wait for Release (or the cancellation) before returning
  };

  base::Status Download(const base::ContextPtr& ctx, const model::DownloadParams& p,
                        const model::Callbacks& cb) override {
    Script s;
    {
      std::unique_lock lock(mu_);
      if (auto it = scripts_.find(p.ID); it != scripts_.end()) s = it->second;
      running_.insert(p.ID);
      cv_.notify_all();
    }
    if (cb.OnReady) cb.OnReady({p.ID, "ready", 0, "", true});
    if (cb.OnProgress) cb.OnProgress({p.ID, "progress", 42.5, "1MiB/s", true});
    if (!s.destination.empty() && cb.OnDestination) cb.OnDestination(p.ID, s.destination);
    bool canceled = false;
    if (s.hold) {
      // Registered before taking the lock: it runs at once when ctx is done.
      uint64_t h = ctx->OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_.count(p.ID) || ctx->IsDone(); });
      canceled = ctx->IsDone() && !released_.count(p.ID);
      lock.unlock();
      ctx->RemoveOnDone(h);
    }
    {
      std::lock_guard lock(mu_);
      running_.erase(p.ID);
      cv_.notify_all();
    }
    if (canceled) return base::Fail(base::WrapWith("fake: killed: context canceled", *ctx->Err()));
    return s.result;
  }

  void SetScript(const std::string& id, Script s) {
    std::lock_guard lock(mu_);
    scripts_[id] = std::move(s);
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  bool WaitRunning(const std::string& id, bool running = true) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return running_.count(id) == (running ? 1u : 0u); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::set<std::string> released_;
  std::set<std::string> running_;
};

// Every event of the bus, in order.
class Recorder {
 public:
  explicit Recorder(event::Bus& bus) {
    for (auto topic : {model::kTopicTaskStart, model::kTopicTaskStopped}) {
      subs_.push_back(
          bus.Subscribe(topic, [this, topic](const model::TaskID& id) { Add(std::string(topic.name), id, id); }));
    }
    subs_.push_back(bus.Subscribe(model::kTopicTaskSuccess,
                                  [this](const model::TaskSuccessPayload& p) { Add("task.success", p.ID, p); }));
    subs_.push_back(bus.Subscribe(model::kTopicTaskFailed,
                                  [this](const model::TaskFailedPayload& p) { Add("task.failed", p.ID, p); }));
  }
  void Add(std::string topic, const std::string& id, const std::any& p) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(topic), id, p});
    cv_.notify_all();
  }
  struct Entry {
    std::string topic, id;
    std::any payload;
  };
  std::vector<Entry> Of(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : events_) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Topics(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : Of(id)) out.push_back(e.topic);
    return out;
  }
  // Waits until the task has an event of topic.
  bool WaitFor(const std::string& id, const std::string& topic) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const auto& e : events_) {
        if (e.id == id && e.topic == topic) return true;
      }
      return false;
    });
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> events_;
  std::vector<event::Subscription> subs_;  // ended first
};

model::DownloadParams Task(const std::string& id) {
  model::DownloadParams p;
  p.ID = id;
  p.Type = "aria2";
  p.URL = "http://h/" + id;
  p.Name = "name-" + id;
  return p;
}

std::string StatusOf(const Scheduler& s, const std::string& id) {
  auto t = s.GetTask(id);
  return t ? t->Status : "(none)";
}

TEST(SchedulerTest, WaitingRunningAndStopped) {
  FakeDownloader dl;
  Scheduler s(&dl, 2, {});
  Recorder rec(s.Bus());
  auto started = s.StartTask(Task("a"));
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (std::map<std::string, std::string>{{"status", "waiting"}}));
  EXPECT_EQ(s.Enqueue(Task("b")), "waiting");
  EXPECT_EQ(s.Enqueue(Task("c")), "waiting");
  ASSERT_TRUE(dl.WaitRunning("a"));
  ASSERT_TRUE(dl.WaitRunning("b"));
  EXPECT_TRUE(s.IsFull());
  EXPECT_EQ(StatusOf(s, "a"), "downloading");
  EXPECT_EQ(StatusOf(s, "c"), "waiting");

  // The waiting task is withdrawn at once and never starts.
  ASSERT_TRUE(s.Stop("c"));
  EXPECT_EQ(StatusOf(s, "c"), "stopped");
  EXPECT_EQ(rec.Topics("c"), std::vector<std::string>{"task.stopped"});

  // The running one becomes "stopped" only when its download returned.
  ASSERT_TRUE(s.StopTask("a"));
  ASSERT_TRUE(rec.WaitFor("a", "task.stopped"));
  EXPECT_EQ(StatusOf(s, "a"), "stopped");
  EXPECT_EQ(rec.Topics("a"), (std::vector<std::string>{"task.start", "task.stopped"}));

  dl.Release("b");
  ASSERT_TRUE(rec.WaitFor("b", "task.success"));
  ASSERT_TRUE(dl.WaitRunning("b", false));
  // The queue lets a job go only once its function has returned.
  for (int i = 0; i < 3000 && s.IsFull(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s.IsFull());
  auto b = s.GetTask("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, "success");
  EXPECT_EQ(b->Percent, 100);
  EXPECT_EQ(b->Speed, "1MiB/s");
  EXPECT_TRUE(b->IsLive);

  // Finished or unknown: the queue holds neither.
  for (int i = 0; i < 3000 && s.Stop("b"); ++i) std::this_thread::sleep_for(10ms);
  for (const char* id : {"b", "never"}) {
    auto st = s.Stop(id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(base::Is(st.error(), ErrTaskNotFound())) << id;
  }
  EXPECT_EQ(rec.Topics("c"), std::vector<std::string>{"task.stopped"});
  EXPECT_EQ(s.GetAllTasks().size(), 3u);
}

TEST(SchedulerTest, OutcomesOfADownload) {
  struct Case {
    const char* id;
    FakeDownloader::Script script;
    const char* topic;
    const char* status;
    const char* error;
    base::OrderedJson json;  // of the success payload
  } cases[] = {
      {"plain",
       {base::Ok(), "", false},
       "task.success",
       "success",
       "",
       {{"id", "plain"}, {"outputName", "name-plain"}}},
      {"dest",
       {base::Ok(), "/d/f.mp4", false},
       "task.success",
       "success",
       "",
       {{"id", "dest"}, {"filePath", "/d/f.mp4"}, {"outputName", "name-dest"}}},
      {"broken",
       {base::Fail("aria2: [ERROR] x: exit status 1"), "", false},
       "task.failed",
       "failed",
       "aria2: [ERROR] x: exit status 1",
       nullptr},
      {"wrapped-cancel",
       {base::Fail(base::Wrap(base::ErrCanceled(), "aria2: killed")), "", false},
       "task.stopped",
       "stopped",
       "",
       nullptr},
  };
  FakeDownloader dl;
  Scheduler s(&dl, 4, {});
  Recorder rec(s.Bus());
  for (const auto& c : cases) {
    dl.SetScript(c.id, c.script);
    s.Enqueue(Task(c.id));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(rec.WaitFor(c.id, c.topic));
    auto events = rec.Of(c.id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].topic, "task.start");
    auto info = s.GetTask(c.id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Status, c.status);
    EXPECT_EQ(info->Error, c.error);
    if (!c.json.is_null()) {
      EXPECT_EQ(model::ToJson(std::any_cast<model::TaskSuccessPayload>(events[1].payload)), c.json);
    }
  }
  // Enqueued again, a finished task starts from scratch. Every slot is
  // taken first, so it is read while it waits and no new progress of its
  // own can hide a stale figure.
  const std::vector<std::string> busy = {"busy1", "busy2", "busy3", "busy4"};
  for (const auto& id : busy) {
    dl.SetScript(id, {base::Ok(), "", true});
    s.Enqueue(Task(id));
  }
  for (const auto& id : busy) ASSERT_TRUE(rec.WaitFor(id, "task.start")) << id;
  dl.SetScript("broken", {base::Ok(), "", true});
  s.Enqueue(Task("broken"));
  auto again = s.GetTask("broken");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Error, "");
  EXPECT_EQ(again->Percent, 0);
  EXPECT_EQ(again->Status, "waiting");
  for (const auto& id : busy) ASSERT_TRUE(s.Stop(id)) << id;
  ASSERT_TRUE(s.Stop("broken"));
  // The recorder goes before the scheduler: its last event must be in first.
  EXPECT_TRUE(rec.WaitFor("broken", "task.stopped"));
}

TEST(SchedulerTest, TaskLogs) {
  FakeDownloader dl;
  Scheduler without(&dl, 1, {});
  EXPECT_EQ(without.GetTaskLogs("x").error().Message(), "log manager not initialized");

  testing::TempDir dir;
  auto logs = logger::NewTaskManager(dir / "tasks");
  Scheduler s(&dl, 1, logs);
  auto none = s.GetTaskLogs("missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(logs.Append("t", "one"));
  ASSERT_TRUE(logs.Append("t", "two"));
  auto lines = s.GetTaskLogs("t");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"one", "two", ""}));
}

// 200 tasks through two runners, five from half-way, some stopped while
// waiting and some while running: every task ends with exactly one final
// event and the task map agrees with it.
// Stop, then resume at once, while the stopped run's last event is still
// being delivered on its thread (slow subscribers: the log, the event
// stream): the resumed run downloads and counts against the limit beside
// the winding-down one, and a later stop reaches it.
TEST(SchedulerTest, ResumeRightAfterStop) {
  FakeDownloader dl;
  Scheduler s(&dl, 2, {});
  Recorder rec(s.Bus());
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, open = false;
  auto gate = s.Bus().Subscribe(model::kTopicTaskStopped, [&](const model::TaskID&) {
    std::unique_lock lock(mu);
    if (open) return;
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  };

  s.Enqueue(Task("a"));
  ASSERT_TRUE(dl.WaitRunning("a"));
  ASSERT_TRUE(s.Stop("a"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
  }
  EXPECT_EQ(StatusOf(s, "a"), "stopped");

  EXPECT_EQ(s.Enqueue(Task("a")), "waiting");
  ASSERT_TRUE(dl.WaitRunning("a"));
  EXPECT_TRUE(s.IsFull()) << "the winding-down run and the resumed one both count";
  release();
  ASSERT_TRUE(rec.WaitFor("a", "task.stopped"));
  for (int i = 0; i < 3000 && s.IsFull(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s.IsFull());
  EXPECT_EQ(StatusOf(s, "a"), "downloading");

  ASSERT_TRUE(s.Stop("a")) << "the resumed run can be stopped";
  ASSERT_TRUE(dl.WaitRunning("a", false));
  for (int i = 0; i < 3000 && StatusOf(s, "a") != "stopped"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.Topics("a"), (std::vector<std::string>{"task.start", "task.stopped", "task.start", "task.stopped"}));
}

TEST(SchedulerTest, ManyTasksAtOnce) {
  constexpr int kTasks = 200;
  FakeDownloader dl;
  Scheduler s(&dl, 2, {});
  Recorder rec(s.Bus());
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    std::string id = "t" + std::to_string(i);
    ids.push_back(id);
    FakeDownloader::Script script;
    script.hold = i % 7 == 3;  // held ones are stopped while running
    if (i % 11 == 5) script.result = base::Fail("exit status 1");
    dl.SetScript(id, script);
  }
  std::thread enqueuer([&] {
    for (int i = 0; i < kTasks; ++i) {
      s.Enqueue(Task(ids[i]));
      if (i == kTasks / 2) s.SetMaxRunner(5);
    }
  });
  std::thread stopper([&] {
    for (int i = 0; i < kTasks; i += 13) {
      // Waiting or already finished: either way it ends with one final event.
      (void)s.Stop(ids[i]);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      (void)s.GetAllTasks();
      (void)s.IsFull();
    }
  });
  enqueuer.join();
  stopper.join();
  reader.join();
  for (int i = 3; i < kTasks; i += 7) {
    // Running, still waiting, or withdrawn already by the stopper.
    auto st = s.Stop(ids[i]);
    EXPECT_TRUE(st || i % 13 == 0) << ids[i];
  }
  auto final_count = [&](const std::string& id) {
    int n = 0;
    for (const auto& t : rec.Topics(id)) n += t != "task.start";
    return n;
  };
  for (const auto& id : ids) {
    for (int spin = 0; spin < 3000 && final_count(id) == 0; ++spin) std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, std::string> final_status = {
      {"task.success", "success"}, {"task.failed", "failed"}, {"task.stopped", "stopped"}};
  EXPECT_EQ(s.GetAllTasks().size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    const auto& id = ids[i];
    auto topics = rec.Topics(id);
    ASSERT_EQ(final_count(id), 1) << id;
    EXPECT_LE(topics.size(), 2u) << id;
    EXPECT_EQ(StatusOf(s, id), final_status[topics.back()]) << id;
    if (i % 7 == 3) {
      EXPECT_EQ(topics.back(), "task.stopped") << id;
    }
  }
  EXPECT_FALSE(s.IsFull());
}

}  // namespace
}  // namespace quillon::downloader
