/*
 * Tests the automation service against a real task service, asset service and repositories on the
 * fixture's database, with just the scheduler replaced by a recorder. Tests put tasks into the
 * database with a chosen status, fill the recorder's live table when they need progress or errors,
 * and then compare the returned job with the stored task and with the recorded starts and stops.
 * No media processor is wired in, so processing is covered by identifier parsing and by the errors
 * for a missing collaborator. Final views also need real files in the download directory.
 */
#include "internal/service/automation_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/config/config.h"
#include "internal/repository/asset_repository.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;

// A scheduler that records starts and stops and holds the live table the
// test gives it. Safe for concurrent callers.
class RecordingScheduler final : public DownloaderServer {
 public:
  event::Bus& Bus() override { return bus_; }
  base::Result<std::vector<std::string>> GetTaskLogs(const std::string&) const override {
    return std::vector<std::string>{};
  }
  // Adds the task to the live table as "waiting", so a view taken right after a start finds live
  // state for it, as it would with a queue.
  base::Result<std::map<std::string, std::string>> StartTask(const model::DownloadParams& p) override {
    std::lock_guard lock(mu_);
    started.push_back(p.ID);
    model::TaskInfo info;
    info.ID = p.ID;
    info.Status = "waiting";
    live[p.ID] = info;
    return std::map<std::string, std::string>{{"status", "waiting"}};
  }
  base::Status StopTask(const std::string& id) override {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a stop that fails is counted too.
    stopped.push_back(id);
    // The live entry and the stored task stay untouched by a stop. This error text is what
    // CancelJob must hand on unchanged for a task the scheduler does not hold.
    if (!live.contains(id)) return base::Fail("task not found: " + id);
    return base::Ok();
  }
  // Returns a copy, so the caller holds nothing that points into the table once the lock is
  // released.
  std::optional<model::TaskInfo> GetTask(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = live.find(id);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  std::vector<model::TaskInfo> GetAllTasks() const override { return {}; }

  // Guards the two lists and the table below. It is mutable because GetTask is const and still has
  // to lock.
  mutable std::mutex mu_;
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  std::map<std::string, model::TaskInfo> live;

 private:
  event::Bus bus_;
};

// Builds the chain from repositories to automation service anew for each test, so stored tasks and
// recorded calls do not carry over.
class AutomationServiceTest : public testing::PluginServiceFixture {
 protected:
  void SetUp() override {
    // Has to run first: the temporary directory, the database and the plugin service used below
    // come from the base fixture.
    PluginServiceFixture::SetUp();
    cfg_.SetLocalDir(tmp_.Join("downloads"));
    // Tests write finished files straight into this directory, so it must exist before they run.
    fs::create_directories(cfg_.GetLocalDir());
    // A fatal failure in SetUp keeps the test body from running, so a failed import shows up here
    // and not as odd results later.
    ASSERT_TRUE(service_->ImportPlugin(testing::PackageZip("aria2-name", "aria2"), ""));
    tasks_ = std::make_unique<repository::DownloadTaskRepository>(db_.get());
    asset_repo_ = std::make_unique<repository::AssetRepository>(db_.get());
    assets_ = std::make_unique<AssetService>(asset_repo_.get());
    task_service_ = std::make_unique<DownloadTaskService>(tasks_.get(), &scheduler_, service_.get(), &cfg_);
    // The asset service is attached after construction. Without this call, views of finished
    // downloads fail, which MissingCollaboratorsAreNamed uses.
    task_service_->SetAssetService(assets_.get());
    // The null processor is deliberate input: operations on processing jobs answer with an error
    // in this fixture.
    automation_ = std::make_unique<MediaAutomationService>(task_service_.get(), nullptr);
  }

  // Writes a task directly with the given status, without passing through the service's own
  // transitions. The counter gives each task its own URL, so tasks do not become duplicates of one
  // another. The returned copy carries the identifier that Create filled in, as nothing here sets
  // it.
  model::DownloadTask Stored(const std::string& status, const std::string& file = "") {
    model::DownloadTask t;
    t.URL = "http://h/" + std::to_string(++counter_) + ".mp4";
    t.Name = "n" + std::to_string(counter_);
    t.Status = status;
    t.FilePath = file;
    EXPECT_TRUE(tasks_->Create(t));
    return t;
  }
  model::DownloadTask Read(const std::string& id) {
    auto t = tasks_->FindByID(id);
    // A missing task reads as an empty one, so the caller's comparison fails instead of
    // dereferencing an error.
    return t ? *t : model::DownloadTask{};
  }
  size_t TaskCount() {
    // Asks for the first page of 1000, so the count holds up to that number of tasks; a failed
    // query counts as 0.
    auto page = tasks_->FindWithPagination({1, 1000, {}});
    return page ? page->Items.size() : 0;
  }

  // Members are destroyed in reverse order, and the later ones hold pointers to the earlier ones.
  // The automation service therefore has to stay last, after the task service, the repositories,
  // the scheduler and the configuration.
  config::AppConfig cfg_;
  int counter_ = 0;
  RecordingScheduler scheduler_;
  std::unique_ptr<repository::DownloadTaskRepository> tasks_;
  std::unique_ptr<repository::AssetRepository> asset_repo_;
  std::unique_ptr<AssetService> assets_;
  std::unique_ptr<DownloadTaskService> task_service_;
  std::unique_ptr<MediaAutomationService> automation_;
};

TEST(ParseJobID, KindColonIdentifier) {
  struct Case {
    std::string in, kind, id;  // kind empty: refused
  };
  // The first row shows that outer white space goes, while "process: x" shows that a space after
  // the colon stays. "download:a:b" is cut at its first colon, giving the identifier "a:b".
  for (const Case& c : std::vector<Case>{{" download:abc \t", "download", "abc"},
                                         {"process:9f-1", "process", "9f-1"},
                                         {"process: x", "process", " x"},
                                         {"download:a:b", "download", "a:b"},
                                         {"Download:abc", "", ""},
                                         {"download:", "", ""},
                                         {"download:   ", "", ""},
                                         {"abc", "", ""},
                                         {":abc", "", ""},
                                         {"upload:abc", "", ""}}) {
    auto got = ParseJobID(c.in);
    if (c.kind.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "jobId must use the download:<id> or process:<id> format");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->kind, c.kind);
      EXPECT_EQ(got->id, c.id);
    }
  }
}

std::map<std::string, std::string> Headers(int n) {
  std::map<std::string, std::string> h;
  // Each header gets a name of its own, so the map really holds n entries: 33 gives X-H100 to
  // X-H132.
  for (int i = 0; i < n; ++i) h["X-H" + std::to_string(100 + i)] = "v";
  return h;
}

struct StartCase {
  std::string label;
  model::DownloadVideoInput in;
  std::string error;  // empty: accepted, and the stored task is checked
  // What the stored task should hold. An empty name means the one taken from the URL, an empty
  // folder is compared as empty, and empty headers are not compared. The defaults let a refused
  // row end after its error.
  std::string url = "", name = "", folder = "", headers = "";
};

TEST_F(AutomationServiceTest, StartDownloadValidatesInOrder) {
  const std::string ok = "http://h.example/v.mp4";
  // Several rows break a rule while the rest of the input is valid; the one with both an ftp URL
  // and the name "a/b" fixes that the URL is judged first. Accepted rows use different URLs,
  // because a repeated one would return the earlier row's task with its old fields.
  const std::vector<StartCase> cases = {
      {"a bare path", {"/video.mp4", "", "", {}}, "a valid absolute download URL is required"},
      {"no URL", {"  ", "", "", {}}, "a valid absolute download URL is required"},
      {"ftp", {"ftp://h.example/v.mp4", "", "", {}}, "download URL must use http or https"},
      {"user information", {"http://me@h.example/v.mp4", "", "", {}}, "download URL must not contain user information"},
      {"user and password",
       {"https://me:pw@h.example/v.mp4", "", "", {}},
       "download URL must not contain user information"},
      {"URL refused before the name", {"ftp://h/v", "a/b", "", {}}, "download URL must use http or https"},
      {"a name with a folder", {ok, "subdir/file", "", {}}, "download name must be a plain file name"},
      {"a dot", {ok, ".", "", {}}, "download name must be a plain file name"},
      {"two dots", {ok, " .. ", "", {}}, "download name must be a plain file name"},
      {"a backslash", {ok, "a\\b", "", {}}, "download name must be a plain file name"},
      {"a line feed", {ok, "a\nb", "", {}}, "download name must be a plain file name"},
      {"a NUL", {ok, std::string("a\0b", 3), "", {}}, "download name must be a plain file name"},
      {"an absolute folder", {ok, "", "/tmp", {}}, "download folder must be a relative path"},
      {"a folder with a carriage return", {ok, "", "a\rb", {}}, "download folder must be a relative path"},
      {"a folder that climbs", {ok, "", "../x", {}}, "download folder escapes the configured download directory"},
      {"a folder that climbs later",
       {ok, "", "a/../../x", {}},
       "download folder escapes the configured download directory"},
      {"33 headers", {ok, "", "", Headers(33)}, "too many download headers"},
      {"an empty header value", {ok, "", "", {{"Referer", " "}}}, "download headers contain an invalid name or value"},
      {"a colon in a header name", {ok, "", "", {{"X:Y", "v"}}}, "download headers contain an invalid name or value"},
      {"a line break in a header value",
       {ok, "", "", {{"Cookie", "a\r\nHost: evil"}}},
       "download headers contain an invalid name or value"},
      {"range", {ok, "", "", {{"range", "bytes=0-"}}}, "download header range is not allowed"},
      {"Host with blanks", {ok, "", "", {{" HOST ", "x"}}}, "download header HOST is not allowed"},
      {"content-length", {ok, "", "", {{"Content-Length", "1"}}}, "download header Content-Length is not allowed"},
      {"if-range", {ok, "", "", {{"If-Range", "x"}}}, "download header If-Range is not allowed"},

      {"trimmed URL and name",
       {"  HTTP://h.example/a%20b.mp4?x=1  ", "  clip  ", "", {}},
       "",
       "http://h.example/a%20b.mp4?x=1",
       "clip"},
      {"folder a/../b", {"http://h.example/2", "", "a/../b", {}}, "", "http://h.example/2", "", "b"},
      {"folder a/..", {"http://h.example/3", "", "a/..", {}}, "", "http://h.example/3", "", "."},
      {"folder . and repeated separators",
       {"http://h.example/4", "", "x//./y/", {}},
       "",
       "http://h.example/4",
       "",
       "x/y"},
      {"32 headers pass", {"http://h.example/5", "", "", Headers(32)}, "", "http://h.example/5"},
      {"headers in byte order, trimmed",
       {"http://h.example/6", "", "", {{"b", " 2 "}, {" Referer ", "r"}, {"a", "1"}}},
       "",
       "http://h.example/6",
       "",
       "",
       "Referer: r\na: 1\nb: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken for each row, since accepted rows add tasks as the loop goes on.
    size_t before = TaskCount();
    auto job = automation_->StartDownload(c.in);
    if (!c.error.empty()) {
      // The streamed text is evaluated just when the assertion fails, that is when a job exists,
      // so the dereference does not touch an error.
      ASSERT_FALSE(job) << model::ToJson(*job).dump();
      EXPECT_EQ(job.error().Message(), c.error);
      EXPECT_EQ(TaskCount(), before) << "a refused start stored a task";
      continue;
    }
    ASSERT_TRUE(job) << job.error().Message();
    // The scheduler has just taken the task as "waiting", which the service reports as queued; a
    // job that is not final also carries a poll delay.
    EXPECT_EQ(job->Status, "queued");
    EXPECT_EQ(job->NextPollMS, 1500);
    ASSERT_TRUE(job->JobID.starts_with("download:"));
    // Drops the 9 characters of "download:" to get the task's own identifier.
    model::DownloadTask t = Read(job->JobID.substr(9));
    EXPECT_EQ(t.URL, c.url);
    // Without a name the task is named after the last segment of its URL.
    EXPECT_EQ(t.Name, c.name.empty() ? c.url.substr(c.url.rfind('/') + 1) : c.name);
    EXPECT_EQ(t.Folder, c.folder);
    // The row with 32 headers gives no expected text; it shows just that the limit itself is
    // accepted.
    if (!c.headers.empty()) {
      EXPECT_EQ(t.Headers, c.headers);
    }
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(t.ID.size(), 36u) << t.ID;
  }
}

TEST_F(AutomationServiceTest, ADuplicateStartsOnlyWhenItIsNotQueuedOrRunning) {
  model::DownloadTask waiting = Stored("waiting");
  // The same URL with another name: the request joins the stored task, and its name is dropped, as
  // the last check of this part shows.
  auto job = automation_->StartDownload({waiting.URL, "other", "", {}});
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->JobID, "download:" + waiting.ID);
  EXPECT_EQ(job->Status, "queued");
  EXPECT_TRUE(scheduler_.started.empty()) << "a waiting task was started again";
  EXPECT_EQ(Read(waiting.ID).Name, waiting.Name);

  model::DownloadTask ready = Stored("ready");
  job = automation_->StartDownload({ready.URL, "", "", {}});
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->JobID, "download:" + ready.ID);
  // Compares the whole list, so it proves both that the ready task was started once and that the
  // waiting one was not started before it.
  EXPECT_EQ(scheduler_.started, std::vector<std::string>{ready.ID});
  EXPECT_EQ(Read(ready.ID).Status, "waiting");
}

TEST_F(AutomationServiceTest, CancelStopsOnlyWhatIsStillGoing) {
  fs::path file = fs::path(cfg_.GetLocalDir()) / "done.mp4";
  testing::WriteFileBytes(file.string(), "video");
  struct Case {
    std::string status;
    bool stops;
    std::string job_status;
  };
  for (const Case& c : std::vector<Case>{{"success", false, "succeeded"},
                                         {"stopped", false, "cancelled"},
                                         {"failed", false, "failed"},
                                         {"downloading", true, "running"},
                                         {"waiting", true, "queued"}}) {
    SCOPED_TRACE(c.status);
    // The successful case needs a file on disk, or the view would turn it into a failed job with
    // "output_missing".
    model::DownloadTask t = Stored(c.status, c.status == "success" ? file.string() : "");
    // Gives the scheduler an entry for each task, so a stop that does happen succeeds and the
    // recorded list shows which cases asked for one.
    scheduler_.live[t.ID] = model::TaskInfo{t.ID, "aria2", t.URL, t.Name, c.status, 40, "2MiB/s", false, ""};
    // Cleared in each round, so the size compared below counts this cancel alone.
    scheduler_.stopped.clear();
    // The leading space checks that cancelling trims the identifier as parsing does.
    auto job = automation_->CancelJob(" download:" + t.ID);
    ASSERT_TRUE(job) << job.error().Message();
    // The recording scheduler changes no stored status when it stops a task, so a downloading task
    // is still "running" and a waiting one still "queued" after the second read.
    EXPECT_EQ(job->Status, c.job_status);
    EXPECT_EQ(scheduler_.stopped.size(), c.stops ? 1u : 0u);
  }
  // A task the scheduler does not hold: its error is the answer.
  model::DownloadTask ready = Stored("ready");
  auto job = automation_->CancelJob("download:" + ready.ID);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().Message(), "task not found: " + ready.ID);

  // An unknown identifier and a task deleted since must give the same message, for cancelling and
  // for reading alike.
  EXPECT_EQ(automation_->CancelJob("download:nope").error().Message(), "download job not found");
  ASSERT_TRUE(tasks_->Delete(ready.ID));
  EXPECT_EQ(automation_->GetJob("download:" + ready.ID).error().Message(), "download job not found");
}

TEST_F(AutomationServiceTest, TheViewFollowsTheTaskAndTheScheduler) {
  model::DownloadTask running = Stored("downloading");
  scheduler_.live[running.ID] =
      model::TaskInfo{running.ID, "aria2", running.URL, running.Name, "downloading", 42.5, "3.1MiB/s", false, ""};
  auto job = automation_->GetJob("download:" + running.ID);
  ASSERT_TRUE(job);
  // Comparing the full text fixes the field names and their order, and that empty fields such as
  // the error and the outputs are left out.
  EXPECT_EQ(model::ToJson(*job).dump(),
            R"({"jobId":"download:)" + running.ID +
                R"(","kind":"download","status":"running","progress":42.5,"speed":"3.1MiB/s","nextPollMs":1500})");

  model::DownloadTask failed = Stored("failed");
  // The reason is in the live table alone, not in the stored task, so this checks that the
  // scheduler's error reaches the job. The final status leaves out the poll delay.
  scheduler_.live[failed.ID] =
      model::TaskInfo{failed.ID, "aria2", failed.URL, failed.Name, "failed", 7, "", false, "exit status 3"};
  job = automation_->GetJob("download:" + failed.ID);
  EXPECT_EQ(model::ToJson(*job).dump(),
            R"({"jobId":"download:)" + failed.ID +
                R"(","kind":"download","status":"failed","progress":7.0,"error":"exit status 3"})");

  // "paused" matches none of the stored statuses the service maps, so the job must come back as
  // "unknown" instead of failing.
  model::DownloadTask odd = Stored("paused");
  EXPECT_EQ(automation_->GetJob("download:" + odd.ID)->Status, "unknown");

  // Succeeded: the file is registered as an asset on the first view, once.
  fs::path file = fs::path(cfg_.GetLocalDir()) / "clip.mp4";
  // The length 1234 is the size expected from the registered asset further down.
  testing::WriteFileBytes(file.string(), std::string(1234, 'x'));
  model::DownloadTask done = Stored("success", file.string());
  auto first = automation_->GetJob("download:" + done.ID);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Outputs.size(), 1u);
  EXPECT_EQ(first->NextPollMS, 0);
  EXPECT_EQ(first->Outputs[0].Path, file.string());
  EXPECT_EQ(first->Outputs[0].Size, 1234);
  EXPECT_EQ(first->Outputs[0].MimeType, "video/mp4");
  EXPECT_EQ(first->Outputs[0].Name, "clip.mp4");
  auto second = automation_->GetJob("download:" + done.ID);
  // Equal identifiers show that the second view found the asset by its path and did not register
  // the file again.
  EXPECT_EQ(second->Outputs[0].AssetID, first->Outputs[0].AssetID);

  // Gone, a folder, or never found: "failed" with "output_missing".
  fs::create_directories(fs::path(cfg_.GetLocalDir()) / "dir.mp4");
  for (const std::string& path : {(fs::path(cfg_.GetLocalDir()) / "gone.mp4").string(),
                                  (fs::path(cfg_.GetLocalDir()) / "dir.mp4").string(), std::string()}) {
    model::DownloadTask missing = Stored("success", path);
    auto view = automation_->GetJob("download:" + missing.ID);
    // The call itself succeeds; the missing file is told through the job's status and error.
    ASSERT_TRUE(view);
    EXPECT_EQ(model::ToJson(*view).dump(), R"({"jobId":"download:)" + missing.ID +
                                               R"(","kind":"download","status":"failed","error":"output_missing"})");
  }
}

TEST_F(AutomationServiceTest, MissingCollaboratorsAreNamed) {
  // With both pointers null, each operation below must return its own message without
  // dereferencing them.
  MediaAutomationService none(nullptr, nullptr);
  EXPECT_EQ(none.Capabilities(base::Background()).error().Message(), "media automation service is not configured");
  EXPECT_EQ(none.StartProcess(base::Background(), {}).error().Message(),
            "media processing automation is not configured");
  EXPECT_EQ(none.StartDownload({"http://h/v", "", "", {}}).error().Message(), "download automation is not configured");
  EXPECT_EQ(none.GetJob("download:x").error().Message(), "download automation is not configured");
  // Parsing comes before the collaborator check, so a malformed identifier gets the format message
  // even here.
  EXPECT_EQ(none.GetJob("nonsense").error().Message(), "jobId must use the download:<id> or process:<id> format");

  // A second task service on the same repository but without an asset service. It sees the tasks
  // that Stored creates, because both read the same database.
  DownloadTaskService no_assets(tasks_.get(), &scheduler_, service_.get(), &cfg_);
  MediaAutomationService automation(&no_assets, nullptr);
  fs::path file = fs::path(cfg_.GetLocalDir()) / "a.mp4";
  // The file must exist: without it the view would end at "output_missing" and not get as far as
  // the asset service check.
  testing::WriteFileBytes(file.string(), "v");
  model::DownloadTask done = Stored("success", file.string());
  EXPECT_EQ(automation.GetJob("download:" + done.ID).error().Message(), "download asset service is not configured");
}

}  // namespace
}  // namespace quillon::service
