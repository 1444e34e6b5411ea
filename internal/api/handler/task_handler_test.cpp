/*
 * Drives the task routes over a test server, with a scheduler, repository and service behind them
 * and only the downloader replaced. The fixture builds that chain anew for each test, from the
 * scheduler up to the server, each layer pointing at those before it. A test posts JSON, then
 * checks the answer, the stored task, the scheduler's view or the broadcast events. The
 * replacement downloader never finishes by itself, so a started task stays "downloading" until the
 * test or TearDown stops it.
 */
#include "internal/api/handler/task_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/api/handler/route_test_support.h"
#include "internal/pkg/apperror/apperror.h"
#include "internal/pkg/downloader/scheduler.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::handler {
namespace {

// Runs until its download is stopped; while held, a stopped run keeps
// winding down (its program still ending) until released.
class BlockingDownloader final : public downloader::Downloader {
 public:
  // Ends only with a cancellation error and calls no callback, so no run here completes or reports
  // progress.
  base::Status Download(const base::ContextPtr& ctx, const model::DownloadParams&, const model::Callbacks&) override {
    // The wait for the stop happens before mu_ is taken, so Hold can still be called while a
    // download runs.
    ctx->Wait();
    std::unique_lock lock(mu_);
    // The flag is tested before sleeping: with hold_ false a stopped run returns at once.
    cv_.wait(lock, [&] { return !hold_; });
    return base::Fail(base::ErrCanceled());
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    // One downloader serves every run, so several may be waiting. Those woken by Hold(true) find
    // the flag set and sleep again.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
};

class TaskRoutesTest : public service::testing::PluginServiceFixture {
 protected:
  void SetUp() override {
    // Must run first: tmp_, db_ and service_, used below, come from the base fixture.
    PluginServiceFixture::SetUp();
    apperror::Init();
    cfg_.SetLocalDir(tmp_.Join("downloads"));
    std::filesystem::create_directories(cfg_.GetLocalDir());
    ASSERT_TRUE(service_->ImportPlugin(service::testing::PackageZip("Aria2", "aria2"), ""));
    scheduler_ = std::make_unique<downloader::Scheduler>(&downloader_, 2, logger::NewTaskManager(tmp_.Join("logs")));
    view_ = std::make_unique<service::DownloaderServerOf<downloader::Scheduler>>(scheduler_.get());
    tasks_ = std::make_unique<repository::DownloadTaskRepository>(db_.get());
    svc_ = std::make_unique<service::DownloadTaskService>(tasks_.get(), view_.get(), service_.get(), &cfg_);
    handler_ = std::make_unique<TaskHandler>(view_.get(), tasks_.get(), svc_.get(), &cfg_, &hub_);
    server_ = std::make_unique<testing::RouteServer>(std::initializer_list<Family*>{handler_.get()});
    // Subscribed before any request, so Events sees what the test broadcasts. The queue holds 10
    // events and drops further ones until some are read.
    events_ = hub_.Subscribe();
  }
  // The order matters: a blocked download returns only once stopped, and the server goes before
  // the scheduler because its handler reaches the scheduler through view_. Stop's result is
  // dropped, since a test may have stopped the task already.
  void TearDown() override {
    for (const auto& t : scheduler_->GetAllTasks()) (void)scheduler_->Stop(t.ID);
    server_.reset();
    scheduler_.reset();
  }
  // Returns the whole answer, with "code", "message" and "data"; a refusal shows in "code", which
  // is "0" on success.
  base::OrderedJson Post(const std::string& route, const std::string& body) {
    return server_->Post("/tasks/" + route, body);
  }
  std::string Status(const std::string& id) {
    auto t = tasks_->FindByID(id);
    return t ? t->Status : "<none>";
  }
  // Polls for up to 400 * 25 ms = 10 seconds. It returns the last status read instead of a bool,
  // so a failed expectation prints where the task got stuck.
  std::string WaitForStatus(const std::string& id, const std::string& want) {
    std::string got;
    for (int i = 0; i < 400 && (got = Status(id)) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return got;
  }
  // The events broadcast so far.
  std::vector<sse::Event> Events() {
    std::vector<sse::Event> out;
    // One deadline covers the whole drain, and the last Next waits it out, so a call takes about
    // 200 ms even with nothing queued. Events read are gone from the queue; a second call gives
    // only newer ones.
    auto ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
    while (auto e = events_->Next(ctx.first)) out.push_back(*e);
    return out;
  }

  // Declared so that what is pointed at comes before what points at it; members are destroyed in
  // reverse, the server first.
  config::AppConfig cfg_;
  BlockingDownloader downloader_;
  std::unique_ptr<downloader::Scheduler> scheduler_;
  std::unique_ptr<service::DownloaderServer> view_;
  std::unique_ptr<repository::DownloadTaskRepository> tasks_;
  std::unique_ptr<service::DownloadTaskService> svc_;
  sse::Hub hub_;
  sse::Client events_;
  std::unique_ptr<TaskHandler> handler_;
  std::unique_ptr<testing::RouteServer> server_;
};

TEST_F(TaskRoutesTest, BindAndIDFailures) {
  struct Case {
    const char* route;
    const char* body;
    const char* code;
  };
  // A body that is not JSON or has a field of the wrong type gives 10005, before the id is looked
  // at. {"id": 3} is therefore 10005, while {} parses and gives 10008 for the absent id, and a
  // well-formed id that no task has gives 10009.
  const Case cases[] = {
      {"start", "not json", "10005"},
      {"start", R"({"id": ""})", "10008"},
      {"resume", R"({"id": 3})", "10005"},
      {"stop", "{}", "10008"},
      {"create", R"({"name": "x"})", "10007"},
      {"edit", "{}", "10008"},
      {"edit", R"({"id": "nope"})", "10009"},
      {"logs", R"({"id": "nope"})", "10009"},
      {"delete", "{}", "10008"},
      {"fetchTitle", "{}", "10005"},
      {"list", R"({"page": "1"})", "10005"},
      {"batchStart", R"({"ids": "a"})", "10005"},
  };
  for (const auto& c : cases) EXPECT_EQ(Post(c.route, c.body)["code"], c.code) << c.route << " " << c.body;
}

TEST_F(TaskRoutesTest, CreateDuplicatesAndBroadcasts) {
  auto first = Post("create", R"({"name": "one", "url": "http://127.0.0.1:1/a.zip"})");
  ASSERT_EQ(first["code"], "0");
  std::string id = first["data"]["id"];
  EXPECT_EQ(id.size(), 36u);
  // Index 14 opens the third group of a UUID (8 + 1 + 4 + 1 characters precede it), where the
  // version digit stands.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(first["data"].dump(), R"({"duplicated":false,"id":")" + id + "\"}");
  // The URL alone decides what a duplicate is: this request has no name, yet gets the first task's
  // id back.
  auto again = Post("create", R"({"url": "http://127.0.0.1:1/a.zip"})");
  EXPECT_EQ(again["data"]["duplicated"], true);
  EXPECT_EQ(again["data"]["id"], id);

  // The \n in the raw string is a JSON escape and becomes a line break when the body is parsed. Of
  // the three lines, a.zip is already known, the blank one is skipped, and b.zip is trimmed and
  // created.
  auto batch =
      Post("batchCreate", R"({"urls": "http://127.0.0.1:1/a.zip\n   \n http://127.0.0.1:1/b.zip ", "folder": "f"})");
  EXPECT_EQ(batch["data"].dump(), R"({"created":1,"duplicated":1})");
  auto events = Events();
  // Three requests but two events: the first create and the batch each send one, the duplicate
  // create none. The batch's count is 1 because it leaves out the duplicate.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.Name, "download-item-notifier");
  EXPECT_EQ(events[0].Data.dump(), R"({"count":1})");
  EXPECT_EQ(events[1].Data.dump(), R"({"count":1})");
  EXPECT_EQ(Post("folders", "")["data"].dump(), R"(["f"])");
  EXPECT_EQ(Post("batchCreate", R"({"urls": "\n"})")["data"].dump(), R"({"created":0,"duplicated":0})");
}

// One batch is capped at 10000 URLs; blank lines do not count. A batch over
// the cap stores nothing and tells no one.
TEST_F(TaskRoutesTest, BatchCreateCapsTheNumberOfURLs) {
  // Each URL is followed by an empty line, so a cap that counted lines would already refuse the
  // batch of 10000 below.
  auto urls = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "http://127.0.0.1:1/f" + std::to_string(i) + ".zip\n\n";
    return out;
  };
  auto over = Post("batchCreate", base::OrderedJson{{"urls", urls(10001)}}.dump());
  EXPECT_EQ(over["code"], "10002");
  EXPECT_EQ(over["message"], "at most 10000 URLs per batch");
  EXPECT_EQ(Post("list", "{}")["data"]["total"], 0);
  EXPECT_TRUE(Events().empty());

  // Exactly 10000 is accepted, so the limit is inclusive.
  auto full = Post("batchCreate", base::OrderedJson{{"urls", urls(10000)}}.dump());
  EXPECT_EQ(full["data"].dump(), R"({"created":10000,"duplicated":0})");
  EXPECT_EQ(Post("list", "{}")["data"]["total"], 10000);
}

TEST_F(TaskRoutesTest, BadURLOrFolderIsRefusedWhereTheTaskEnters) {
  // The one valid task: the edit cases below aim at it, and it must be the only one left at the
  // end.
  std::string id = Post("create", R"({"name": "ok", "url": "http://127.0.0.1:1/ok.zip", "folder": "keep"})")["data"]["id"];
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* route;
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"create", R"({"url": "file:///etc/passwd"})", "a valid absolute download URL is required"},
      {"create", R"({"url": "ftp://127.0.0.1/a.zip"})", "download URL must use http or https"},
      {"create", R"({"url": "-o/tmp/x"})", "a valid absolute download URL is required"},
      {"create", R"({"url": "http://me:pw@127.0.0.1:1/a.zip"})", "download URL must not contain user information"},
      {"create", R"({"url": "http://127.0.0.1:1/a.zip", "folder": "../../etc"})",
       "download folder escapes the configured download directory"},
      {"create", R"({"url": "http://127.0.0.1:1/a.zip", "folder": "/etc"})", "download folder must be a relative path"},
      {"batchCreate", R"({"urls": "http://127.0.0.1:1/b.zip\nfile:///etc/passwd\nhttp://127.0.0.1:1/c.zip"})",
       "a valid absolute download URL is required: file:///etc/passwd"},
      {"batchCreate", R"({"urls": "http://127.0.0.1:1/b.zip", "folder": "/etc"})",
       "download folder must be a relative path"},
      {"edit", R"({"id": ")" + id + R"(", "url": "gopher://127.0.0.1/x"})", "download URL must use http or https"},
      {"edit", R"({"id": ")" + id + R"(", "folder": "../../etc"})",
       "download folder escapes the configured download directory"},
  };
  for (const auto& c : cases) {
    auto got = Post(c.route, c.body);
    EXPECT_EQ(got["code"], "10002") << c.route << " " << c.body;
    EXPECT_EQ(got["message"], c.message) << c.route << " " << c.body;
  }
  // Nothing refused was stored, not even the good lines of the batch, and
  // the edited task kept what it had.
  auto list = Post("list", R"({"pageSize": 50})")["data"];
  EXPECT_EQ(list["total"], 1) << list.dump();
  // Reads the repository directly, so the check does not depend on what a route chooses to show.
  auto kept = tasks_->FindByID(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->URL, "http://127.0.0.1:1/ok.zip");
  EXPECT_EQ(kept->Folder, "keep");
}

TEST_F(TaskRoutesTest, StartStopDeleteAndList) {
  std::string id = Post("create", R"({"name": "dl", "url": "http://127.0.0.1:1/a.zip"})")["data"]["id"];
  EXPECT_EQ(Post("stop", R"({"id": ")" + id + "\"}")["code"], "10033");  // never queued
  EXPECT_EQ(Post("start", R"({"id": ")" + id + "\"}")["code"], "0");
  EXPECT_EQ(WaitForStatus(id, "downloading"), "downloading");
  // Starting a running task leaves its run alone.
  EXPECT_EQ(Post("resume", R"({"id": ")" + id + "\"}")["code"], "0");
  auto progress = Post("progress", "")["data"];
  EXPECT_EQ(progress["total"], 1);
  EXPECT_EQ(progress["list"][0]["status"], "downloading");
  EXPECT_EQ(progress["list"][0]["type"], "aria2");

  // Zero for page and pageSize falls back to page 1 with 10 entries.
  auto list = Post("list", R"({"page": 0, "pageSize": 0, "filter": "list"})")["data"];
  EXPECT_EQ(list["page"], 1);
  EXPECT_EQ(list["pageSize"], 10);
  EXPECT_EQ(list["total"], 1);
  // Create was sent no type, and the list still shows none, although progress names aria2 for the
  // same running task.
  EXPECT_EQ(list["list"][0]["type"], "");
  EXPECT_EQ(Post("list", R"({"filter": "done"})")["data"]["total"], 0);

  EXPECT_EQ(Post("delete", R"({"id": ")" + id + "\"}")["code"], "0");
  EXPECT_EQ(Post("list", "{}")["data"]["total"], 0);
  // Without "deleteFiles", deleting removes the stored task but leaves the scheduler's run going,
  // which is why the stop below still succeeds by id.
  EXPECT_EQ(Post("progress", "")["data"]["list"][0]["status"], "downloading");

  EXPECT_EQ(Post("stop", R"({"id": ")" + id + "\"}")["code"], "0");
  // An empty id list and an absent one both count as success with nothing to do.
  EXPECT_EQ(Post("batchStart", R"({"ids": []})")["code"], "0");
  EXPECT_EQ(Post("batchDelete", R"({})")["code"], "0");
}

// A resume that arrives while the stopped run still winds down starts the
// task again once that run has ended, instead of answering success for a
// run that is about to end.
TEST_F(TaskRoutesTest, ResumeWhileTheStopIsUnderWay) {
  std::string id = Post("create", R"({"name": "r", "url": "http://127.0.0.1:1/r.zip"})")["data"]["id"];
  ASSERT_EQ(Post("start", R"({"id": ")" + id + R"("})")["code"], "0");
  ASSERT_EQ(WaitForStatus(id, "downloading"), "downloading");
  // Must be set before the stop, or the run could end before the resume arrives.
  downloader_.Hold(true);
  ASSERT_EQ(Post("stop", R"({"id": ")" + id + R"("})")["code"], "0");
  // Stop has answered while the run is still held: the scheduler marks it as stopping but keeps
  // the status "downloading". Status alone cannot tell the two apart.
  EXPECT_TRUE(scheduler_->IsStopping(id));
  EXPECT_EQ(scheduler_->GetTask(id)->Status, "downloading");

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> resumed;
  // StartDownload blocks until the held run ends, so it needs its own thread; this one has to stay
  // free to release the hold.
  std::thread resume([&] {
    auto st = svc_->StartDownload(id);
    std::lock_guard lock(mu);
    resumed = st;
    cv.notify_all();
  });
  {
    // Long enough for a start that does not wait to have answered.
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value at the timeout, so false means there was still no
    // answer after 300 ms.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return resumed.has_value(); }))
        << "the resume waits for the stopped run to end";
  }
  downloader_.Hold(false);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return resumed.has_value(); }));
  }
  // Joined first, because resumed is read below without the lock.
  resume.join();
  EXPECT_TRUE(*resumed) << resumed->error().Message();
  EXPECT_FALSE(scheduler_->IsStopping(id));
  EXPECT_EQ(WaitForStatus(id, "downloading"), "downloading") << "the resumed task runs again";
  EXPECT_EQ(scheduler_->GetTask(id)->Status, "downloading");
}

// "deleteFiles" stops a running task and removes its file; a task whose file
// cannot go is kept and named, the others still go. Without the option the
// files stay.
TEST_F(TaskRoutesTest, DeleteWithFiles) {
  namespace fs = std::filesystem;
  auto write = [](const std::string& path) { service::testing::WriteFileBytes(path, "1"); };
  std::string running = Post("create", R"({"name": "run", "url": "http://127.0.0.1:1/run.mp4"})")["data"]["id"];
  ASSERT_EQ(Post("start", R"({"id": ")" + running + R"("})")["code"], "0");
  ASSERT_EQ(WaitForStatus(running, "downloading"), "downloading");
  // The downloader writes nothing, so the test supplies the files. They match the task's name plus
  // an extension, and the .aria2 file beside the video must go with it.
  write(cfg_.GetLocalDir() + "/run.mp4");
  write(cfg_.GetLocalDir() + "/run.mp4.aria2");
  std::string linked = Post("create", R"({"name": "link", "url": "http://127.0.0.1:1/link.zip"})")["data"]["id"];
  write(tmp_.Join("outside.zip"));
  // The link lies inside the download directory but its target outside, so deletion has to refuse
  // it. It is matched by the name "link", although the URL ends in .zip.
  fs::create_symlink(tmp_.Join("outside.zip"), cfg_.GetLocalDir() + "/link.mp4");
  std::string kept = Post("create", R"({"name": "kept", "url": "http://127.0.0.1:1/kept.zip"})")["data"]["id"];
  write(cfg_.GetLocalDir() + "/kept.mp4");

  EXPECT_EQ(Post("delete", R"({"id": ")" + kept + R"(", "deleteFiles": false})")["code"], "0");
  EXPECT_TRUE(fs::exists(cfg_.GetLocalDir() + "/kept.mp4"));

  auto answer = Post("batchDelete", R"({"ids": [")" + running + R"(", ")" + linked + R"("], "deleteFiles": true})");
  // One failed id makes the whole answer an error, even though the other task and its files are
  // gone; "data" tells the two apart.
  EXPECT_EQ(answer["code"], "10031");
  EXPECT_EQ(answer["message"], "Failed to delete download task");
  EXPECT_EQ(answer["data"]["removed"].dump(),
            R"([")" + cfg_.GetLocalDir() + R"(/run.mp4",")" + cfg_.GetLocalDir() + R"(/run.mp4.aria2"])");
  ASSERT_EQ(answer["data"]["failed"].size(), 1u);
  EXPECT_EQ(answer["data"]["failed"][0]["id"], linked);
  EXPECT_NE(std::string(answer["data"]["failed"][0]["error"]).find("symbolic link"), std::string::npos);
  // The scheduler still lists the deleted task, now stopped. It is the only one that was ever
  // started, hence index 0.
  EXPECT_EQ(Post("progress", "")["data"]["list"][0]["status"], "stopped");
  EXPECT_TRUE(fs::exists(tmp_.Join("outside.zip")));
  auto list = Post("list", "{}")["data"];
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["list"][0]["id"], linked);

  fs::remove(cfg_.GetLocalDir() + "/link.mp4");
  answer = Post("delete", R"({"id": ")" + linked + R"(", "deleteFiles": true})");
  EXPECT_EQ(answer["code"], "0");
  // With the link removed no file matches the task; that is no failure, and both lists come back
  // empty.
  EXPECT_EQ(answer["data"].dump(), R"({"removed":[],"failed":[]})");
  EXPECT_EQ(Post("list", "{}")["data"]["total"], 0);
  EXPECT_EQ(Post("delete", R"({"id": "", "deleteFiles": true})")["code"], "10008");
}

TEST_F(TaskRoutesTest, EditAndLogs) {
  std::string id = Post("create", R"({"name": "n", "url": "http://127.0.0.1:1/a.zip", "folder": "old"})")["data"]["id"];
  // An empty folder and an absent URL both mean "leave as it is", so an edit cannot clear a folder
  // this way.
  EXPECT_EQ(Post("edit", R"({"id": ")" + id + R"(", "name": "renamed", "folder": ""})")["code"], "0");
  auto t = tasks_->FindByID(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "renamed");
  EXPECT_EQ(t->Folder, "old");
  EXPECT_EQ(t->URL, "http://127.0.0.1:1/a.zip");
  // A task that never ran has an empty log and still answers success; only an unknown id is an
  // error.
  auto logs = Post("logs", R"({"id": ")" + id + "\"}");
  EXPECT_EQ(logs["code"], "0");
  EXPECT_EQ(logs["data"], "");
}

}  // namespace
}  // namespace quillon::handler
