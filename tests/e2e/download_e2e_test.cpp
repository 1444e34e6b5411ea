// A real download through the engine's pieces: the shipped aria2 package
// runs Debian's aria2c against a slow local HTTP server, the events reach a
// stream client, and the task log, the engine log and the database agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/httpx/client.h"
#include "common/httpx/test_support.h"
#include "internal/api/server/server.h"
#include "internal/logger/logger.h"
#include "internal/logger/test_support.h"
#include "internal/model/task_event.h"
#include "internal/pkg/downloader/downloader.h"
#include "internal/pkg/downloader/runner/pty_runner.h"
#include "internal/pkg/downloader/scheduler.h"
#include "internal/repository/db.h"
#include "internal/repository/download_task_repository.h"
#include "internal/repository/plugin_repository.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SetUp and NewTask plant these strings: SECRETTOKEN in the plugin row's advanced settings, the
// other three in request headers. The test searches both logs and the stream for each entry, so a
// newly planted credential is checked only once it is listed here.
constexpr const char* kSecrets[] = {"SECRETCOOKIE", "SECRETAUTH", "SECRETKEY", "SECRETTOKEN"};

class TempConfig final : public downloader::DownloaderConfig {
 public:
  explicit TempConfig(std::string dir) : dir_(std::move(dir)) {}
  std::string GetLocalDir() const override { return dir_ + "/downloads"; }
  bool GetDeleteSegments() const override { return true; }
  bool GetDownloadProxySwitch() const override { return false; }
  std::string GetProxy() const override { return ""; }
  std::string GetFFmpegPath() const override { return "/usr/bin/ffmpeg"; }
  std::string GetLogDir() const override { return dir_ + "/logs"; }

 private:
  std::string dir_;
};

// Sends `size` bytes in 32 KiB pieces with a pause after each, so aria2c
// reports progress along the way.
void SlowFile(httpx::ResponseWriter& w, bool head, size_t size, std::chrono::milliseconds pause,
              const base::ContextPtr& ctx) {
  w.Header().Set("Content-Type", "video/mp4");
  // The length is declared before the body so that aria2c knows the total and can turn received
  // bytes into a percentage. A HEAD request gets the same headers and then stops.
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (head) return;
  std::string piece(32 * 1024, 'v');
  // Checking the context ends the handler soon after the client goes away. Otherwise a stopped 64
  // MiB transfer could keep this thread sleeping between pieces.
  for (size_t sent = 0; sent < size && !ctx->IsDone(); sent += piece.size()) {
    if (!w.Write(std::string_view(piece).substr(0, std::min(piece.size(), size - sent))) || !w.Flush()) return;
    std::this_thread::sleep_for(pause);
  }
}

// Reads the live event stream in its own thread.
class StreamReader {
 public:
  explicit StreamReader(const std::string& url) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // The thread starts only after ctx_ is set, because its body reads that member without a lock.
    thread_ = std::thread([this, url] {
      httpx::Client client;
      httpx::ClientRequest req;
      req.url = url;
      req.ctx = ctx_;
      (void)client.Stream(
          req, [](const httpx::ClientResponse&) { return base::Ok(); },
          [this](std::string_view piece) {
            std::lock_guard lock(mu_);
            // A piece may end in the middle of an event, so the text is kept whole and searched as
            // one string.
            text_.append(piece);
            cv_.notify_all();
            return base::Ok();
          });
    });
  }
  ~StreamReader() {
    // Cancel has to come before join: the event stream stays open by itself, and the thread
    // returns only when its request ends.
    cancel_();
    thread_.join();
  }
  // Searches everything received so far, so an event that arrived before the call still counts.
  // Include the task id in the pattern when several tasks share the stream, or an earlier task's
  // event will match. Gives false after 120 seconds.
  bool WaitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return text_.find(what) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread thread_;
};

class DownloadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    logger::Config lc = logger::DefaultConfig();
    lc.Level = "debug";
    lc.LogDir = root_ + "/logs";
    lc.Console = false;
    ASSERT_TRUE(logger::Init(lc));

    // The shipped aria2 package, its program behind a wrapper that takes
    // the access token off the command line (aria2c knows no such option).
    fs::path pkg = fs::path(root_) / "plugins/aria2";
    fs::create_directories(pkg);
    fs::copy(fs::path(QUILLON_SOURCE_DIR) / "plugins/aria2", pkg, fs::copy_options::recursive);
    auto config = nlohmann::ordered_json::parse(testing::ReadAll((pkg / "config.json").string()));
    config["binName"] = "wrapper";
    // The wrapper looks for the token only in its first argument and drops it with its value by
    // "shift 2". The option therefore needs index 0; further back it would reach aria2c.
    config["schema"]["args"]["--access-token"] = {{"type", "string"}, {"default", ""}, {"index", 0}};
    // A summary every second gives the short test download a chance to report progress; aria2c's
    // own default is 60 seconds.
    config["schema"]["args"]["--summary-interval"]["default"] = 1;
    testing::WriteFile((pkg / "config.json").string(), config.dump());
    // Because of exec, aria2c takes over the shell's process id and parent. Aria2cLeft depends on
    // that, as it counts only direct children of the test process.
    testing::WriteFile((pkg / "wrapper").string(),
                       "#!/bin/sh\n[ \"$1\" = --access-token ] && shift 2\nexec \"$(dirname \"$0\")/aria2c\" \"$@\"\n");
    chmod((pkg / "wrapper").c_str(), 0755);
    plugins_ = std::make_unique<plugin::Manager>(root_ + "/plugins");
    ASSERT_TRUE(plugins_->LoadPlugins());
    ASSERT_NE(plugins_->GetByType("aria2"), nullptr);

    auto db = repository::NewDB(root_ + "/data");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    tasks_ = std::make_unique<repository::DownloadTaskRepository>(db_.get());
    plugin_rows_ = std::make_unique<repository::PluginRepository>(db_.get());
    model::PluginEntity row;
    row.ID = "aria2-row";
    row.Name = "aria2";
    row.Type = "aria2";
    row.Enabled = true;
    row.AdvancedSettings = R"({"--access-token":"SECRETTOKEN"})";
    ASSERT_TRUE(plugin_rows_->Create(row));

    svc_ = std::make_unique<downloader::DownloaderSvc>(plugins_.get(), &pty_, &tracker_,
                                                       std::make_unique<TempConfig>(root_));
    svc_->SetPluginRepo([r = plugin_rows_.get()](const std::string& t) { return r->FindByType(t); });
    task_logs_ = logger::NewTaskManager(root_ + "/logs/tasks");
    scheduler_ = std::make_unique<downloader::Scheduler>(svc_.get(), 2, task_logs_);
    // Stands in for the task service, which stores the success itself.
    success_sub_ = scheduler_->Bus().Subscribe(model::kTopicTaskSuccess, [this](const model::TaskSuccessPayload& s) {
      (void)tasks_->UpdateStatus(s.ID, "success");
    });

    ASSERT_TRUE(cfg_.Update([](config::Settings& s) {
      s.Mode = "electron";
      return base::Ok();
    }));
    server::Deps deps;
    deps.cfg = &cfg_;
    deps.bus = &scheduler_->Bus();
    deps.task_repo = tasks_.get();
    deps.task_logs = task_logs_;
    deps.access_log = [](std::string_view) {};
    server_ = server::NewServer(std::move(deps));
    // Port 0 lets the system pick a free port, so EventsURL can be asked only after this call.
    // Serve blocks, hence the thread that TearDown joins.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serve_ = std::thread([this] { (void)server_->Serve(); });

    auto files = std::make_shared<httpx::Router>();
    files->Any("/files/*name", [](httpx::Request& req, httpx::ResponseWriter& w) {
      // The name in the URL picks the speed. "clip" is 2 MiB, or 64 pieces at 25 ms, about 1.6
      // seconds; "slow" is 64 MiB, or 2048 pieces at 100 ms, over 200 seconds, which leaves ample
      // time to stop it half-way.
      bool slow = req.Param("name").find("slow") != std::string_view::npos;
      SlowFile(w, req.Method() == "HEAD", slow ? 64u << 20 : 2u << 20, slow ? 100ms : 25ms, req.Context());
    });
    files_ = std::make_unique<httpx::testing::TestServer>(files);
  }

  void TearDown() override {
    scheduler_.reset();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    (void)server_->Shutdown(ctx);
    cancel();
    // Serve runs on this thread until Shutdown ends it, so the join has to follow the shutdown.
    if (serve_.joinable()) serve_.join();
    logger::Sync();
  }

  // Stores the row first and builds the start parameters from it. The id is empty until Create has
  // filled it in, so it must be copied afterwards. The name decides both the served path and the
  // output file: "clip" is fetched from /files/clip.mp4 and saved as clip.mp4.
  model::DownloadParams NewTask(const std::string& file) {
    model::DownloadTask t;
    t.Name = file;
    t.Type = "aria2";
    t.URL = files_->url("/files/" + file + ".mp4");
    t.Status = "waiting";
    EXPECT_TRUE(tasks_->Create(t));
    model::DownloadParams p;
    p.ID = t.ID;
    p.Type = t.Type;
    p.URL = t.URL;
    p.Name = t.Name;
    p.Headers = {"Cookie: sid=SECRETCOOKIE", "Authorization: Bearer SECRETAUTH", "X-API-Key: SECRETKEY",
                 "Referer: http://127.0.0.1/"};
    return p;
  }

  // Reads the database row, not the scheduler's memory, so the test can compare the two. A failed
  // lookup gives "(none)", which matches no real status and shows up in the failure message.
  std::string StoredStatus(const std::string& id) {
    auto t = tasks_->FindByID(id);
    return t ? t->Status : "(none)";
  }

  std::string EventsURL() { return "http://" + server_->Addr() + "/api/v1/events"; }

  // Members are destroyed in reverse order of declaration. The service holds plain pointers to the
  // plugin manager, runner, tracker and plugin rows, and the scheduler holds one to the service,
  // so whatever is pointed to must stay declared above its user.
  testing::TempDir tmp_;
  std::string root_;
  config::AppConfig cfg_;
  std::unique_ptr<plugin::Manager> plugins_;
  std::unique_ptr<repository::DB> db_;
  std::unique_ptr<repository::DownloadTaskRepository> tasks_;
  std::unique_ptr<repository::PluginRepository> plugin_rows_;
  runner::PTYRunner pty_;
  parser::ProgressTracker tracker_;
  std::unique_ptr<downloader::DownloaderSvc> svc_;
  logger::TaskManager task_logs_;
  std::unique_ptr<downloader::Scheduler> scheduler_;
  event::Subscription success_sub_;
  std::unique_ptr<server::Server> server_;
  std::thread serve_;
  std::unique_ptr<httpx::testing::TestServer> files_;
};

// Tells whether an aria2c started by this process is still running, by scanning /proc. The name in
// "comm" ends with a newline, which the comparison includes.
bool Aria2cLeft() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string comm = testing::ReadAll((e.path() / "comm").string());
    if (comm == "aria2c\n") {
      std::string stat = testing::ReadAll((e.path() / "stat").string());
      // The program name in "stat" is in parentheses and may itself contain one, so the last ")"
      // is taken. The state letter is two places on: in "4321 (aria2c) Z 4300" the bracket is at
      // 12 and the Z at 14. A zombie has already ended and only waits to be reaped, so it does not
      // count.
      auto paren = stat.rfind(')');
      if (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z') continue;
      // Only children of this process count.
      std::string status = testing::ReadAll((e.path() / "status").string());
      // "PPid:" and its tab are six characters, so the number starts at at + 6; stoi stops at the
      // line's end.
      auto at = status.find("PPid:\t");
      if (at != std::string::npos && std::stoi(status.substr(at + 6)) == getpid()) return true;
    }
  }
  return false;
}

TEST_F(DownloadE2E, DownloadsWithLiveEventsThenStopsHalfWay) {
  StreamReader stream(EventsURL());
  // The task must not start before the stream is connected, or its first events could be sent with
  // nobody listening.
  ASSERT_TRUE(stream.WaitFor(": connected\n\n"));

  model::DownloadParams task = NewTask("clip");
  auto started = scheduler_->StartTask(task);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("status"), "waiting");
  ASSERT_TRUE(stream.WaitFor("event: download-success\ndata: {\"id\":\"" + task.ID + "\"}\n\n")) << stream.Text();
  // Pieces are appended in order of arrival, so comparing offsets in this text compares the order
  // of the events.
  std::string text = stream.Text();
  size_t start = text.find("event: download-start\ndata: {\"id\":\"" + task.ID + "\"}\n\n");
  size_t ready = text.find("event: download-ready\ndata: {\"id\":\"" + task.ID + "\",\"isLive\":false}\n\n");
  size_t success = text.find("event: download-success");
  ASSERT_NE(start, std::string::npos) << text;
  ASSERT_NE(ready, std::string::npos) << text;
  EXPECT_LT(start, ready);
  EXPECT_LT(ready, success);

  EXPECT_EQ(StoredStatus(task.ID), "success");
  EXPECT_EQ(fs::file_size(root_ + "/downloads/clip.mp4"), 2u << 20);
  auto info = scheduler_->GetTask(task.ID);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Status, "success");
  EXPECT_EQ(info->Percent, 100);

  auto lines = scheduler_->GetTaskLogs(task.ID);
  ASSERT_TRUE(lines);
  // Also keeps the index size() - 2 below in range; the closing message is the last line but one.
  ASSERT_GE(lines->size(), 3u);
  EXPECT_EQ(lines->front(), "Task started");
  EXPECT_EQ((*lines)[lines->size() - 2], "Task completed successfully");
  std::string command;
  for (const auto& l : *lines) {
    if (l.starts_with("Executing command: ")) command = l;
  }
  // The logged command is the one given to the wrapper, so the token option is still in it with
  // its value hidden. Among the headers only Referer keeps its value.
  EXPECT_NE(command.find(" --access-token <redacted> "), std::string::npos) << command;
  EXPECT_NE(command.find(" --header Cookie: <redacted> --header Authorization: <redacted> --header X-API-Key: "
                         "<redacted> --header Referer: http://127.0.0.1/ "),
            std::string::npos)
      << command;
  EXPECT_NE(command.find(" --out clip.mp4 "), std::string::npos) << command;
  EXPECT_TRUE(command.ends_with(" " + task.URL)) << command;

  // Credentials reach neither log nor the stream.
  logger::Sync();
  std::string engine_log;
  // Takes only the files directly in the log folder; the task log lies in a subfolder and is read
  // on its own below.
  for (const auto& e : fs::directory_iterator(root_ + "/logs")) {
    if (e.is_regular_file()) engine_log += testing::ReadAll(e.path().string());
  }
  std::string task_log = testing::ReadAll(root_ + "/logs/tasks/" + task.ID + ".log");
  // Proves that the engine log was really written and read. With an empty string the searches for
  // secrets would pass without checking anything.
  EXPECT_NE(engine_log.find("Executing download command"), std::string::npos);
  for (const char* secret : kSecrets) {
    EXPECT_EQ(engine_log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(task_log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stream.Text().find(secret), std::string::npos) << secret;
  }

  // A second download, stopped half-way.
  model::DownloadParams slow = NewTask("slow");
  ASSERT_TRUE(scheduler_->StartTask(slow));
  ASSERT_TRUE(stream.WaitFor("event: download-ready\ndata: {\"id\":\"" + slow.ID + "\""));
  // Waits up to 20 seconds (1000 times 20 ms) for some progress, so that the stop hits a transfer
  // already under way and not one still connecting.
  for (int i = 0; i < 1000 && scheduler_->GetTask(slow.ID)->Percent <= 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(scheduler_->Stop(slow.ID));
  ASSERT_TRUE(stream.WaitFor("event: download-stop\ndata: {\"id\":\"" + slow.ID + "\"}\n\n"));
  // The fixture's own subscriber stores only "success", so this status has to come from the
  // engine's code.
  EXPECT_EQ(StoredStatus(slow.ID), "stopped");
  EXPECT_EQ(scheduler_->GetTask(slow.ID)->Status, "stopped");
  auto slow_lines = scheduler_->GetTaskLogs(slow.ID);
  ASSERT_TRUE(slow_lines);
  EXPECT_EQ((*slow_lines)[slow_lines->size() - 2], "Task stopped");
  bool left = true;
  // The process may outlive the stop event for a moment, so it gets up to 10 seconds to go. The
  // assignment inside the condition is intended: it keeps the last answer for the check below.
  for (int i = 0; i < 500 && (left = Aria2cLeft()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(left);
}

}  // namespace
}  // namespace quillon
