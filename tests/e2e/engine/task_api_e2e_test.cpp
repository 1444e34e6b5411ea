// Direct-file downloads through the engine's task API: the engine program on
// a fresh data folder without a default plugin repository, the aria2 plugin
// imported as an upload, Debian's aria2c fetching from a local file server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base/file_clock_testing.h"
#include "common/base/temp_dir.h"
#include "common/procx/test_support.h"
#include "tests/e2e/engine/engine_process.h"
#include "tests/e2e/engine/event_stream.h"
#include "tests/e2e/engine/static_files.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;
using quillon::testing::WaitPastChange;

constexpr auto kWait = 90s;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}


std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

class TaskAPIE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(SourceDir());
    files_ = std::make_unique<StaticFiles>(SourceDir());
    StartEngine();
    ImportAria2();
  }

  fs::path SourceDir() const { return fs::path(tmp_.path()) / "source"; }
  fs::path Home() const { return fs::path(tmp_.path()) / "home"; }

  // A fresh engine on the same home: the same database, plugins and files.
  void StartEngine() {
    events_.reset();
    EngineOptions options;
    options.home = Home();
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    ASSERT_TRUE(engine_->WaitHealthy()) << engine_->Diagnostics();
    events_ = std::make_unique<EventStream>(engine_->BaseURL());
    ASSERT_TRUE(events_->WaitConnected()) << engine_->Diagnostics();
  }

  void ImportAria2() {
    const std::string archive = ReadFile(DefaultPluginArchive("aria2"));
    ASSERT_FALSE(archive.empty()) << DefaultPluginArchive("aria2");
    MultipartBody upload = MultipartFile("file", "aria2.zip", archive);
    auto r = engine_->Send("POST", "/api/v1/plugins/import", upload.content_type, upload.body);
    ASSERT_TRUE(r) << r.error().Message();
    auto env = base::ParseJson(r->body);
    ASSERT_TRUE(env && env->value("code", "") == "0") << r->body << engine_->Diagnostics();
    auto list = engine_->Call("plugins/list");
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ((*list)["total"], 1) << list->dump(2);
    ASSERT_EQ((*list)["list"][0].value("type", ""), "aria2") << list->dump(2);
  }

  std::string AddSource(const std::string& name, size_t size, unsigned seed) {
    std::string bytes = RandomBytes(size, seed);
    std::ofstream(SourceDir() / name, std::ios::binary) << bytes;
    return bytes;
  }

  Json Call(const std::string& path, const Json& body) {
    auto data = engine_->Call(path, body);
    EXPECT_TRUE(data) << data.error().Message() << engine_->Diagnostics();
    return data ? *data : Json();
  }

  std::string Create(const std::string& url, const std::string& name, bool download_now) {
    Json data = Call("tasks/create", {{"url", url}, {"name", name}, {"downloadNow", download_now}});
    EXPECT_EQ(data.value("duplicated", true), false) << data.dump();
    return data.value("id", "");
  }

  std::vector<Json> Tasks() {
    Json page = Call("tasks/list", {{"page", 1}, {"pageSize", 100}});
    std::vector<Json> out;
    for (const auto& item : page["list"]) out.push_back(item);
    return out;
  }

  Json Task(const std::string& id) {
    for (const Json& t : Tasks()) {
      if (t.value("id", "") == id) return t;
    }
    return Json();
  }

  std::string Status(const std::string& id) {
    Json t = Task(id);
    return t.is_object() ? t.value("status", "") : "";
  }

  // Waits until the stored status is want and returns the list item.
  Json WaitStatus(const std::string& id, const std::string& want) {
    Json last;
    WaitUntil([&] {
      last = Task(id);
      return last.is_object() && last.value("status", "") == want;
    });
    EXPECT_EQ(last.is_object() ? last.value("status", "") : "", want)
        << id << ": " << last.dump(2) << engine_->Diagnostics();
    return last;
  }

  Json Progress(const std::string& id) {
    Json data = Call("tasks/progress", Json::object());
    for (const auto& item : data["list"]) {
      if (item.value("id", "") == id) return item;
    }
    return Json();
  }

  bool WaitEvent(const std::string& name, const std::string& id) {
    bool seen =
        events_
            ->WaitFor(
                [&](const SSEEvent& e) { return e.name == name && e.data.is_object() && e.data.value("id", "") == id; },
                kWait)
            .has_value();
    EXPECT_TRUE(seen) << name << " for " << id << engine_->Diagnostics();
    return seen;
  }

  std::vector<SSEEvent> EventsNamed(const std::string& name) const {
    std::vector<SSEEvent> out;
    for (auto& e : events_->Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  int CountEvents(const std::string& name, const std::string& id) const {
    int n = 0;
    for (const auto& e : EventsNamed(name)) n += e.data.is_object() && e.data.value("id", "") == id;
    return n;
  }

  // tasks/delete with the task's files; the whole envelope.
  Json DeleteWithFiles(const std::string& id) {
    auto env = engine_->Post("tasks/delete", {{"id", id}, {"deleteFiles", true}});
    EXPECT_TRUE(env) << env.error().Message();
    return env ? *env : Json();
  }

  // Stops a held download once aria2c has a part of it, leaving its
  // partial file and control file behind.
  void StopPartWay(const std::string& id, const fs::path& partial) {
    Json progress;
    ASSERT_TRUE(WaitUntil([&] {
      progress = Progress(id);
      return progress.is_object() && progress.value("percent", 0.0) >= 10;
    })) << progress.dump(2)
        << engine_->Diagnostics();
    Call("tasks/stop", {{"id", id}});
    WaitStatus(id, "stopped");
    ASSERT_TRUE(fs::exists(partial.string() + ".aria2")) << "no control file beside " << partial;
  }

  // The files below the folder, as paths relative to it.
  static std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void ExpectDownloaded(const Json& item, const std::string& want_bytes, const fs::path& want_path) {
    EXPECT_TRUE(item.value("exist", false)) << item.dump(2);
    EXPECT_EQ(item.value("file", ""), want_path.string()) << item.dump(2);
    EXPECT_TRUE(ReadFile(item.value("file", "")) == want_bytes) << "downloaded bytes differ: " << item.dump(2);
    EXPECT_FALSE(item.value("assetId", "").empty()) << item.dump(2);
  }

  quillon::testing::TempDir tmp_;
  std::unique_ptr<StaticFiles> files_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(TaskAPIE2E, DirectFileDownloadsToAStoredFileWithAssetAndLog) {
  const std::string bytes = AddSource("clip.mp4", 3 << 20, 1);
  const std::string id = Create(files_->URL("clip.mp4"), "clip", /*download_now=*/true);
  ASSERT_FALSE(id.empty());

  WaitEvent("download-start", id);
  WaitEvent("download-success", id);
  Json progress;
  EXPECT_TRUE(WaitUntil([&] {
    progress = Progress(id);
    return progress.is_object() && progress.value("status", "") == "success";
  })) << progress.dump(2);
  EXPECT_EQ(progress.value("url", ""), files_->URL("clip.mp4"));
  EXPECT_EQ(progress.value("type", ""), "aria2");

  Json item = WaitStatus(id, "success");
  ExpectDownloaded(item, bytes, engine_->DownloadDir() / "clip.mp4");

  Json log = Call("tasks/logs", {{"id", id}});
  ASSERT_TRUE(log.is_string()) << log.dump();
  const std::string text = log.get<std::string>();
  size_t started = text.find("Task started"), completed = text.find("Task completed successfully");
  EXPECT_NE(started, std::string::npos) << text;
  EXPECT_NE(completed, std::string::npos) << text;
  EXPECT_LT(started, completed) << text;
  EXPECT_NE(text.find("Download complete"), std::string::npos) << "aria2c's own lines belong to the log:\n" << text;

  auto notices = EventsNamed("download-item-notifier");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].data, (Json{{"count", 1}}));
}

// Downloads held open by the file server, two running and one queued behind
// them, while the API is asked to create, batch-create and start them again.
TEST_F(TaskAPIE2E, ActiveTasksAreDuplicatedAndKeepTheirOneRun) {
  struct Held {
    std::string file, bytes, url, id;
  };
  std::vector<Held> held;
  for (int i = 0; i < 3; ++i) {
    Held h;
    h.file = "long" + std::to_string(i) + ".mp4";
    h.bytes = AddSource(h.file, 4 << 20, 2 + i);
    h.url = files_->HeldURL(h.file);
    h.id = Create(h.url, "long" + std::to_string(i), /*download_now=*/true);
    ASSERT_FALSE(h.id.empty());
    held.push_back(h);
    // The first two take both runners; the third waits for one.
    if (i < 2) WaitStatus(h.id, "downloading");
  }
  Held& running = held[0];
  Held& queued = held[2];
  EXPECT_EQ(Status(queued.id), "waiting");

  WaitEvent("download-start", running.id);
  WaitEvent("download-ready", running.id);
  Json progress;
  EXPECT_TRUE(WaitUntil([&] {
    progress = Progress(running.id);
    return progress.is_object() && progress.value("percent", 0.0) > 0;
  })) << "aria2c's progress reaches the progress list: "
      << progress.dump(2);
  EXPECT_EQ(progress.value("status", ""), "downloading") << progress.dump(2);

  // Each asks for an active task again; none may disturb its run.
  struct Again {
    std::string what;
    std::string path;
    std::function<Json(const Held&)> body;
  };
  const std::vector<Again> again = {
      {"create of the same URL", "tasks/create",
       [](const Held& h) {
         return Json{{"url", h.url}, {"name", "x"}};
       }},
      {"create with downloadNow", "tasks/create",
       [](const Held& h) {
         return Json{{"url", h.url}, {"name", "x"}, {"downloadNow", true}};
       }},
      {"start", "tasks/start",
       [](const Held& h) {
         return Json{{"id", h.id}};
       }},
      {"resume", "tasks/resume",
       [](const Held& h) {
         return Json{{"id", h.id}};
       }},
      {"batchStart", "tasks/batchStart",
       [](const Held& h) {
         return Json{{"ids", {h.id}}};
       }},
  };
  for (const auto& [h, status] : {std::pair{&running, "downloading"}, std::pair{&queued, "waiting"}}) {
    for (const auto& r : again) {
      SCOPED_TRACE(r.what + " of a " + status + " task");
      auto env = engine_->Post(r.path, r.body(*h));
      ASSERT_TRUE(env) << env.error().Message();
      EXPECT_EQ(env->value("code", ""), "0") << env->dump();
      if (r.path == "tasks/create") {
        EXPECT_EQ((*env)["data"], (Json{{"duplicated", true}, {"id", h->id}})) << env->dump();
      }
      // A start that went through would have stored "waiting" again for a
      // second run.
      EXPECT_EQ(Status(h->id), status);
    }
  }

  const std::string a = files_->URL("a.mp4"), b = files_->URL("b.mp4");
  AddSource("a.mp4", 64 << 10, 8);
  AddSource("b.mp4", 64 << 10, 9);
  Json counts = Call("tasks/batchCreate",
                     {{"urls", "\n" + a + "\n   \n" + running.url + "\r\n" + b + "\n\n"}, {"downloadNow", true}});
  EXPECT_EQ(counts, (Json{{"created", 2}, {"duplicated", 1}}));
  EXPECT_EQ(Status(running.id), "downloading");

  std::vector<Json> tasks = Tasks();
  EXPECT_EQ(tasks.size(), 5u);
  std::vector<std::string> fresh;
  for (const std::string& url : {a, b, held[0].url, held[1].url, held[2].url}) {
    EXPECT_EQ(std::count_if(tasks.begin(), tasks.end(), [&](const Json& t) { return t.value("url", "") == url; }), 1)
        << url;
  }
  for (const Json& t : tasks) {
    if (t.value("url", "") == a || t.value("url", "") == b) fresh.push_back(t.value("id", ""));
  }

  // The two running ones finish; the queue then gives a runner to the
  // queued task, which stays held, and the other to the new tasks. A second
  // run of any of them would have been queued before the new tasks.
  files_->Release(held[0].file);
  files_->Release(held[1].file);
  for (const std::string& id : fresh) WaitStatus(id, "success");
  WaitStatus(queued.id, "downloading");
  files_->Release(queued.file);
  for (const Held& h : held) {
    WaitEvent("download-success", h.id);
    ExpectDownloaded(WaitStatus(h.id, "success"), h.bytes, engine_->DownloadDir() / h.file);
    EXPECT_EQ(CountEvents("download-start", h.id), 1) << h.file;
  }

  std::vector<Json> notices;
  for (const auto& e : EventsNamed("download-item-notifier")) notices.push_back(e.data);
  std::vector<Json> want(3, Json{{"count", 1}});
  want.push_back(Json{{"count", 2}});
  EXPECT_EQ(notices, want) << "duplicates announce nothing";
}

TEST_F(TaskAPIE2E, TasksCutOffByAKillAreFailedAfterTheNextStart) {
  std::vector<std::string> bytes, ids;
  for (int i = 0; i < 3; ++i) {
    const std::string file = "cut" + std::to_string(i) + ".mp4";
    bytes.push_back(AddSource(file, 2 << 20, 10 + i));
    ids.push_back(Create(files_->HeldURL(file), "cut" + std::to_string(i), /*download_now=*/true));
  }
  AddSource("later.mp4", 64 << 10, 20);
  const std::string ready = Create(files_->URL("later.mp4"), "later", /*download_now=*/false);

  // Two runners: two downloads run, the third waits for a slot.
  std::vector<std::string> statuses;
  EXPECT_TRUE(WaitUntil([&] {
    statuses.clear();
    for (const auto& id : ids) statuses.push_back(Status(id));
    std::sort(statuses.begin(), statuses.end());
    return statuses == std::vector<std::string>{"downloading", "downloading", "waiting"};
  })) << ::testing::PrintToString(statuses)
      << engine_->Diagnostics();

  // A run is "downloading" from its start event on, just before its program
  // starts.
  std::vector<std::string> programs;
  ASSERT_TRUE(WaitUntil([&] {
    programs = procx::testing::ProcessesMentioning(files_->HeldURL(""));
    // The package's launcher waits beside each aria2c.
    return std::count_if(programs.begin(), programs.end(),
                         [](const std::string& p) { return p.find(": /bin/sh ") == std::string::npos; }) == 2;
  })) << "one aria2c per running download: "
      << ::testing::PrintToString(programs);
  engine_->Kill();
  // The downloader programs go with the engine that ran them.
  std::vector<std::string> left;
  EXPECT_TRUE(WaitUntil([&] {
    left = procx::testing::ProcessesMentioning(files_->HeldURL(""));
    return left.empty();
  })) << ::testing::PrintToString(left);

  StartEngine();
  for (const auto& id : ids) {
    Json item = Task(id);
    EXPECT_EQ(item.value("status", ""), "failed") << id;
    EXPECT_EQ(item.value("error", ""), "the engine stopped while the task was running") << item.dump(2);
  }
  EXPECT_EQ(Status(ready), "ready");

  // Nothing of a cut-off task is lost: started again, it completes.
  files_->Release("cut0.mp4");
  Call("tasks/start", {{"id", ids[0]}});
  WaitEvent("download-success", ids[0]);
  ExpectDownloaded(WaitStatus(ids[0], "success"), bytes[0], engine_->DownloadDir() / "cut0.mp4");
}

// Adding a URL that an earlier task already downloaded still adds it, and
// the answer names the earlier download so the user can tell.
TEST_F(TaskAPIE2E, AddingAnAlreadyDownloadedURLNamesTheEarlierDownload) {
  const std::string bytes = AddSource("again.mp4", 64 << 10, 30);
  const std::string url = files_->URL("again.mp4");
  const std::string first = Create(url, "again", /*download_now=*/true);
  Json done = WaitStatus(first, "success");
  ExpectDownloaded(done, bytes, engine_->DownloadDir() / "again.mp4");
  const Json want = Json::array({{{"id", first},
                                  {"name", "again"},
                                  {"status", "success"},
                                  {"filePath", (engine_->DownloadDir() / "again.mp4").string()}}});

  Json one = Call("tasks/create", {{"url", url}, {"name", "again2"}});
  EXPECT_EQ(one.value("duplicated", true), false) << one.dump();
  EXPECT_NE(one.value("id", ""), first);
  EXPECT_EQ(one["existing"], want) << one.dump(2);

  // The ready task just added is a duplicate; the finished one is named.
  Json many = Call("tasks/batchCreate", {{"urls", url + "\n" + files_->URL("fresh.mp4")}});
  EXPECT_EQ(many.value("created", 0), 1) << many.dump();
  EXPECT_EQ(many.value("duplicated", 0), 1) << many.dump();
  EXPECT_EQ(many["existing"], want) << many.dump(2);

  // A URL never downloaded has no such key.
  Json fresh = Call("tasks/create", {{"url", files_->URL("other.mp4")}});
  EXPECT_FALSE(fresh.contains("existing")) << fresh.dump();

  // The list's search finds both by name or URL, over every task.
  Json found = Call("tasks/list", {{"page", 1}, {"pageSize", 1}, {"search", "AGAIN"}});
  EXPECT_EQ(found.value("total", 0), 2) << found.dump(2);
  EXPECT_EQ(found["list"].size(), 1u) << found.dump(2);
}

// A playlist whose stream plugin is off is not handed to aria2 (which would
// "finish" by saving the playlist): the start is refused, naming the plugin.
TEST_F(TaskAPIE2E, AStreamWhosePluginIsOffIsRefusedNamingThePlugin) {
  const std::string archive = ReadFile(DefaultPluginArchive("quillon-core"));
  MultipartBody upload = MultipartFile("file", "quillon-core.zip", archive);
  auto imported = engine_->Send("POST", "/api/v1/plugins/import", upload.content_type, upload.body);
  ASSERT_TRUE(imported && base::ParseJson(imported->body)->value("code", "") == "0") << engine_->Diagnostics();
  std::string core_id;
  const Json plugins = Call("plugins/list", Json::object());
  for (const auto& p : plugins["list"]) {
    if (p.value("type", "") == "quillon-core") core_id = p.value("id", "");
  }
  ASSERT_FALSE(core_id.empty());
  Call("plugins/setEnabled", {{"id", core_id}, {"enabled", false}});

  std::ofstream(SourceDir() / "live.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n";
  const std::string id = Create(files_->URL("live.m3u8"), "off", /*download_now=*/false);
  auto answer = engine_->Send("POST", "/api/v1/tasks/start", "application/json", Json{{"id", id}}.dump());
  ASSERT_TRUE(answer) << answer.error().Message();
  Json env = *base::ParseJson(answer->body);
  EXPECT_NE(env.value("code", "0"), "0") << answer->body;
  const std::string reason = env["data"].value("reason", "");
  EXPECT_NE(reason.find("\"Quillon Core\""), std::string::npos) << answer->body;
  EXPECT_NE(reason.find("disabled"), std::string::npos) << answer->body;

  Json item = WaitStatus(id, "failed");
  EXPECT_EQ(item.value("error", ""), reason);
  EXPECT_FALSE(fs::exists(engine_->DownloadDir() / "off.m3u8")) << "the playlist was saved as the download";
  EXPECT_TRUE(procx::testing::ProcessesMentioning(files_->URL("live.m3u8")).empty());
}

// A failed task keeps why it failed, as its failure event said, across
// restarts of the engine; the next run starts without it.
TEST_F(TaskAPIE2E, FailedTasksSayWhyUntilTheyRunAgain) {
  const std::string id = Create(files_->URL("later.mp4"), "later", /*download_now=*/true);
  Json failed = WaitStatus(id, "failed");
  const std::string why = failed.value("error", "");
  EXPECT_NE(why.find("aria2"), std::string::npos) << failed.dump(2);
  auto event = events_->WaitFor(
      [&](const SSEEvent& e) { return e.name == "download-failed" && e.data.value("id", "") == id; }, kWait);
  ASSERT_TRUE(event) << engine_->Diagnostics();
  EXPECT_EQ(event->data.value("error", ""), why);

  StartEngine();
  EXPECT_EQ(Task(id).value("error", ""), why) << "the reason is stored with the task";

  const std::string bytes = AddSource("later.mp4", 64 << 10, 21);
  Call("tasks/start", {{"id", id}});
  Json done = WaitStatus(id, "success");
  EXPECT_FALSE(done.contains("error")) << done.dump(2);
  ExpectDownloaded(done, bytes, engine_->DownloadDir() / "later.mp4");
}

// A terminate signal while downloads run: the scheduler's jobs end and
// report before the components they report to are destroyed (under the
// sanitizers a use after free or a data race ends the program with another
// status), the downloader programs go, and the next start finds the runs
// stopped and resumable.
TEST_F(TaskAPIE2E, SignalWhileDownloadingEndsInOrder) {
  std::vector<std::string> bytes, ids;
  for (int i = 0; i < 2; ++i) {
    const std::string file = "held" + std::to_string(i) + ".mp4";
    bytes.push_back(AddSource(file, 2 << 20, 30 + i));
    ids.push_back(Create(files_->HeldURL(file), "held" + std::to_string(i), /*download_now=*/true));
  }
  for (const auto& id : ids) WaitStatus(id, "downloading");
  // One aria2c per download (the package's launcher waits beside each).
  ASSERT_TRUE(WaitUntil([&] {
    auto programs = procx::testing::ProcessesMentioning(files_->HeldURL(""));
    return std::count_if(programs.begin(), programs.end(),
                         [](const std::string& p) { return p.find(": /bin/sh ") == std::string::npos; }) == 2;
  }));

  EXPECT_EQ(engine_->Stop(), 0) << engine_->Diagnostics();
  EXPECT_TRUE(procx::testing::ProcessesMentioning(files_->HeldURL("")).empty());

  StartEngine();
  for (const auto& id : ids) EXPECT_EQ(Status(id), "stopped") << id;
  files_->Release("held0.mp4");
  Call("tasks/start", {{"id", ids[0]}});
  WaitEvent("download-success", ids[0]);
  ExpectDownloaded(WaitStatus(ids[0], "success"), bytes[0], engine_->DownloadDir() / "held0.mp4");
}

// Settings saved through the plugin routes shape aria2c's next command line:
// a speed limit and a single connection show in the task's log, and the
// limit holds the transfer back.
TEST_F(TaskAPIE2E, AdvancedSettingsReachTheNextDownload) {
  Json list = Call("plugins/list", Json::object());
  const std::string plugin_id = list["list"][0].value("id", "");
  ASSERT_FALSE(plugin_id.empty()) << list.dump(2);

  auto form = engine_->Send("GET", "/api/v1/plugins/" + plugin_id + "/advancedSettings", "", "");
  ASSERT_TRUE(form) << form.error().Message();
  auto env = base::ParseJson(form->body);
  ASSERT_TRUE(env && env->value("code", "") == "0") << form->body;
  Json data = (*env)["data"];
  EXPECT_EQ(data["schema"]["args"]["--max-download-limit"].value("label", ""), "限速");
  EXPECT_EQ(data["mergedSettings"]["--split"], 8) << data.dump(2);
  EXPECT_EQ(data["userSettings"], Json::object());

  auto rejected = engine_->Post("plugins/updateAdvancedSettings",
                                {{"pluginId", plugin_id}, {"settings", {{"--max-download-limit", "fast"}}}});
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->value("code", ""), "10024") << rejected->dump();

  const Json settings = {{"--max-download-limit", "128K"}, {"--split", 1}, {"--max-connection-per-server", 1}};
  Json saved = Call("plugins/updateAdvancedSettings", {{"pluginId", plugin_id}, {"settings", settings}});
  EXPECT_EQ(saved, (Json{{"message", "Settings updated successfully"}, {"success", true}}));

  const std::string bytes = AddSource("slow.mp4", 640 << 10, 7);
  auto started = std::chrono::steady_clock::now();
  const std::string id = Create(files_->URL("slow.mp4"), "slow", /*download_now=*/true);
  ASSERT_FALSE(id.empty());
  Json item = WaitStatus(id, "success");
  auto took = std::chrono::steady_clock::now() - started;
  ExpectDownloaded(item, bytes, engine_->DownloadDir() / "slow.mp4");
  // 640 KiB at 128 KiB/s takes about five seconds; unlimited it is instant.
  EXPECT_GE(took, 2500ms);

  Json log = Call("tasks/logs", {{"id", id}});
  ASSERT_TRUE(log.is_string()) << log.dump();
  const std::string text = log.get<std::string>();
  for (const char* arg : {" --max-download-limit 128K", " --split 1", " --max-connection-per-server 1"}) {
    EXPECT_NE(text.find(arg), std::string::npos) << arg << " in\n" << text;
  }
}

// config/set while the engine runs: the next task downloads into the new
// folder, and the download proxy reaches aria2c's command line once it is
// switched on (and is gone again once it is switched off).
TEST_F(TaskAPIE2E, ConfigChangesReachTheNextDownload) {
  const fs::path elsewhere = fs::path(tmp_.path()) / "elsewhere";
  Call("config/set", {{"local", elsewhere.string()}});
  const std::string bytes = AddSource("moved.mp4", 256 << 10, 11);
  const std::string moved = Create(files_->URL("moved.mp4"), "moved", /*download_now=*/true);
  ASSERT_FALSE(moved.empty());
  ExpectDownloaded(WaitStatus(moved, "success"), bytes, elsewhere / "moved.mp4");
  EXPECT_FALSE(fs::exists(engine_->DownloadDir() / "moved.mp4"));

  // Nothing listens on port 1: through the proxy the download fails.
  Call("config/set", {{"proxy", "http://127.0.0.1:1"}, {"downloadProxySwitch", true}});
  AddSource("proxied.mp4", 64 << 10, 12);
  const std::string proxied = Create(files_->URL("proxied.mp4"), "proxied", /*download_now=*/true);
  ASSERT_FALSE(proxied.empty());
  WaitStatus(proxied, "failed");
  Json log = Call("tasks/logs", {{"id", proxied}});
  ASSERT_TRUE(log.is_string()) << log.dump();
  EXPECT_NE(log.get<std::string>().find(" --all-proxy http://127.0.0.1:1"), std::string::npos) << log.dump();

  Call("config/set", {{"downloadProxySwitch", false}});
  const std::string direct = Create(files_->URL("proxied.mp4"), "direct", /*download_now=*/true);
  ASSERT_FALSE(direct.empty());
  WaitStatus(direct, "success");
  log = Call("tasks/logs", {{"id", direct}});
  ASSERT_TRUE(log.is_string()) << log.dump();
  EXPECT_EQ(log.get<std::string>().find("127.0.0.1:1"), std::string::npos) << log.dump();

  // The changes were saved as one record.
  Json cfg = Call("config/get", Json::object());
  EXPECT_EQ(cfg.value("local", ""), elsewhere.string());
  EXPECT_EQ(cfg.value("proxy", ""), "http://127.0.0.1:1");
  EXPECT_EQ(cfg.value("downloadProxySwitch", true), false);
}

// A stop lets aria2c write its control file: started again, the download
// asks the origin only for what it does not have yet.
TEST_F(TaskAPIE2E, StoppedDirectDownloadContinuesWhereItStopped) {
  constexpr size_t kSize = 8 << 20;  // aria2c splits it into 1 MiB segments
  const std::string bytes = AddSource("big.mp4", kSize, 30);
  const std::string id = Create(files_->HeldURL("big.mp4"), "big", /*download_now=*/true);
  ASSERT_FALSE(id.empty());

  // Every segment's answer stops after a quarter of its bytes.
  Json progress;
  ASSERT_TRUE(WaitUntil([&] {
    progress = Progress(id);
    return progress.is_object() && progress.value("percent", 0.0) >= 20;
  })) << progress.dump(2)
      << engine_->Diagnostics();
  const auto first_run = files_->HeldSpans("big.mp4");
  Call("tasks/stop", {{"id", id}});
  WaitEvent("download-stop", id);
  EXPECT_EQ(WaitStatus(id, "stopped").value("status", ""), "stopped");
  EXPECT_TRUE(fs::exists(engine_->DownloadDir() / "big.mp4.aria2")) << "aria2c left no control file";
  EXPECT_TRUE(procx::testing::ProcessesMentioning(files_->HeldURL("big.mp4")).empty());

  files_->Release("big.mp4");
  Call("tasks/start", {{"id", id}});
  WaitEvent("download-success", id);
  ExpectDownloaded(WaitStatus(id, "success"), bytes, engine_->DownloadDir() / "big.mp4");

  // Without the control file the second run would ask for every segment
  // from its start again. With it, the segments cut off by the stop go on
  // from the byte they had reached (aria2c's own opening request without
  // Range aside, which it drops once it knows the size).
  auto spans = files_->HeldSpans("big.mp4");
  ASSERT_GT(spans.size(), first_run.size());
  std::string seen = "first run:";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i == first_run.size()) seen += "; second run:";
    seen += " " + std::to_string(spans[i].first) + "+" + std::to_string(spans[i].sent);
  }
  int cut = 0, continued = 0;
  for (const auto& f : first_run) {
    if (f.first == 0) continue;
    ++cut;
    const uint64_t stopped_at = f.first + f.sent;
    for (size_t i = first_run.size(); i < spans.size(); ++i) {
      if (spans[i].first <= stopped_at && spans[i].first + (64 << 10) > stopped_at && spans[i].first > f.first) {
        ++continued;
        break;
      }
    }
  }
  EXPECT_GT(cut, 0) << seen;
  EXPECT_GE(continued * 2, cut) << seen;
}

// A server that ignores ranges cannot continue the stopped run's partial
// file: resumed, the download starts over and the file arrives whole, not
// appended to what the first run left.
TEST_F(TaskAPIE2E, StoppedDownloadFromAServerWithoutRangesStartsOver) {
  constexpr size_t kSize = 4 << 20;
  const std::string bytes = AddSource("whole.mp4", kSize, 31);
  const std::string url = files_->HeldWholeURL("whole.mp4");
  const std::string id = Create(url, "whole", /*download_now=*/true);
  ASSERT_FALSE(id.empty());

  // The answer stops after a quarter of the file until released.
  Json progress;
  ASSERT_TRUE(WaitUntil([&] {
    progress = Progress(id);
    return progress.is_object() && progress.value("percent", 0.0) >= 20;
  })) << progress.dump(2)
      << engine_->Diagnostics();
  Call("tasks/stop", {{"id", id}});
  WaitEvent("download-stop", id);
  EXPECT_EQ(WaitStatus(id, "stopped").value("status", ""), "stopped");
  ASSERT_TRUE(fs::exists(engine_->DownloadDir() / "whole.mp4")) << "the first run left no partial file";
  const int first_run = files_->HeldRequests("whole.mp4");

  files_->Release("whole.mp4");
  Call("tasks/start", {{"id", id}});
  WaitEvent("download-success", id);
  ExpectDownloaded(WaitStatus(id, "success"), bytes, engine_->DownloadDir() / "whole.mp4");
  EXPECT_GT(files_->HeldRequests("whole.mp4"), first_run);
  EXPECT_FALSE(fs::exists(engine_->DownloadDir() / "whole.mp4.aria2"));
  EXPECT_TRUE(procx::testing::ProcessesMentioning(url).empty());
}

// The download folder holds the user's own files beside a task's: deleting
// the task with its files takes its download and nothing of the user's.
TEST_F(TaskAPIE2E, DeleteWithFilesKeepsTheUsersOwnFiles) {
  const fs::path dir = engine_->DownloadDir();
  fs::create_directories(dir);
  const std::vector<std::string> users = {"report.docx", "report.txt", "Report.mp4", "report.mp4.bak",
                                          "report.en.srt", "kept.mp4", "kept.txt"};
  for (const auto& f : users) std::ofstream(dir / f, std::ios::binary) << "the user's own " << f;
  WaitPastChange(dir / users.back());

  // A finished task of that name, and one never started whose name the
  // user's older kept.mp4 happens to carry.
  const std::string bytes = AddSource("report.mp4", 256 << 10, 40);
  const std::string done = Create(files_->URL("report.mp4"), "report", /*download_now=*/true);
  ExpectDownloaded(WaitStatus(done, "success"), bytes, dir / "report.mp4");
  const std::string idle = Create(files_->URL("kept.mp4"), "kept", /*download_now=*/false);

  struct Case {
    std::string id;
    std::vector<std::string> removed;
  };
  for (const Case& c : {Case{done, {(dir / "report.mp4").string()}}, Case{idle, {}}}) {
    Json env = DeleteWithFiles(c.id);
    EXPECT_EQ(env.value("code", ""), "0") << env.dump();
    EXPECT_EQ(env["data"]["removed"], Json(c.removed)) << env.dump();
    EXPECT_TRUE(Task(c.id).is_null()) << c.id;
  }
  for (const auto& f : users) {
    EXPECT_TRUE(ReadFile(dir / f) == "the user's own " + f) << f << " was lost";
  }
  EXPECT_FALSE(fs::exists(dir / "report.mp4"));
}

// A file of the user's where a new download would land is never written:
// the task (created through the task API or an automation download) takes
// a free name and the user's bytes stay as they were.
TEST_F(TaskAPIE2E, DownloadsNeverOverwriteTheUsersFiles) {
  const fs::path dir = engine_->DownloadDir();
  fs::create_directories(dir);
  const std::string mine = "the user's own data";
  for (const char* f : {"movie.mp4", "autouser.mp4"}) std::ofstream(dir / f, std::ios::binary) << mine;
  WaitPastChange(dir / "autouser.mp4");
  const std::string bytes = AddSource("movie.mp4", 512 << 10, 41);

  const std::string by_task = Create(files_->URL("movie.mp4"), "movie", /*download_now=*/true);
  auto job = engine_->Post("automation/downloads", {{"url", files_->URL("movie.mp4?auto")}, {"name", "autouser"}});
  ASSERT_TRUE(job) << job.error().Message();
  std::string by_automation;
  ASSERT_TRUE(WaitUntil([&] {
    for (const Json& t : Tasks()) {
      if (t.value("name", "").starts_with("autouser")) by_automation = t.value("id", "");
    }
    return !by_automation.empty();
  })) << job->dump();

  for (const auto& [id, name] : {std::pair{by_task, "movie"}, std::pair{by_automation, "autouser"}}) {
    Json item = WaitStatus(id, "success");
    const std::string file = item.value("file", "");
    EXPECT_NE(file, (dir / (std::string(name) + ".mp4")).string()) << item.dump(2);
    EXPECT_EQ(fs::path(file).parent_path(), dir) << item.dump(2);
    EXPECT_TRUE(fs::path(file).filename().string().starts_with(std::string(name) + "-")) << item.dump(2);
    EXPECT_TRUE(ReadFile(file) == bytes) << "downloaded bytes differ: " << item.dump(2);
    EXPECT_TRUE(ReadFile(dir / (std::string(name) + ".mp4")) == mine) << name << ".mp4 was overwritten";
    EXPECT_EQ(item.value("name", ""), fs::path(file).stem().string()) << "the task shows the name it saved under";
  }
}

// A stopped download whose file changed on the server meanwhile (same
// size, a new ETag or a new Last-Modified) is fetched again from the start
// when resumed: the result is the new version whole, never old bytes with
// new ones after them.
TEST_F(TaskAPIE2E, ResumeOfAFileThatChangedOnTheServerStartsOver) {
  struct Case {
    std::string label;
    std::pair<std::string, std::string> before, after;  // ETag, Last-Modified
    bool changed;  // whether the server then serves other bytes
  };
  const std::vector<Case> cases = {
      {"etag", {"\"v1\"", ""}, {"\"v2\"", ""}, true},
      {"lastmodified", {"", "Wed, 01 Jan 2025 10:00:00 GMT"}, {"", "Thu, 02 Jan 2025 10:00:00 GMT"}, true},
      // The same version: the resume goes on from the partial file.
      {"unchanged", {"\"v1\"", "Wed, 01 Jan 2025 10:00:00 GMT"}, {"\"v1\"", "Wed, 01 Jan 2025 10:00:00 GMT"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = c.label + ".mp4";
    constexpr size_t kSize = 8 << 20;
    const std::string old_bytes = AddSource(file, kSize, 50);
    files_->SetValidators(file, c.before.first, c.before.second);
    const std::string id = Create(files_->HeldURL(file), c.label, /*download_now=*/true);
    StopPartWay(id, engine_->DownloadDir() / file);
    const size_t first_run = files_->HeldSpans(file).size();

    const std::string new_bytes = c.changed ? AddSource(file, kSize, 51) : old_bytes;
    files_->SetValidators(file, c.after.first, c.after.second);
    files_->Release(file);
    Call("tasks/start", {{"id", id}});
    Json item = WaitStatus(id, "success");
    const std::string got = ReadFile(item.value("file", ""));
    size_t same_as_old = 0;
    for (size_t i = 0; i + 4096 <= std::min(got.size(), old_bytes.size()); i += 4096) {
      same_as_old += got.compare(i, 4096, old_bytes, i, 4096) == 0;
    }
    EXPECT_TRUE(got == new_bytes) << got.size() << " bytes, " << same_as_old << " of " << kSize / 4096
                                  << " blocks of the old version";
    // From zero, the second run's requests cover the whole file again.
    uint64_t second_run = 0;
    auto spans = files_->HeldSpans(file);
    for (size_t i = first_run; i < spans.size(); ++i) second_run += spans[i].sent;
    if (c.changed) {
      EXPECT_GE(second_run, kSize) << "not fetched again from zero";
    } else {
      EXPECT_LT(second_run, kSize) << "fetched again although unchanged";
    }
    EXPECT_EQ(FilesIn(engine_->DownloadDir()), std::vector<std::string>{file}) << "leftovers beside the file";
    fs::remove(engine_->DownloadDir() / file);
  }
}

// A stopped download renamed, moved to another task folder, or left behind
// by a change of the download folder: started again it continues its
// partial, and nothing of it stays behind.
TEST_F(TaskAPIE2E, StoppedDownloadsKeepTheirPartialThroughEditsAndFolderChanges) {
  const fs::path dir = engine_->DownloadDir();
  const fs::path elsewhere = fs::path(tmp_.path()) / "elsewhere";
  struct Case {
    std::string label;
    Json edit;                 // tasks/edit body without the id
    std::string new_local;     // config/set local between stop and start
    fs::path want;             // where the file ends up
  };
  const std::vector<Case> cases = {
      {"rename", {{"name", "orig2-renamed"}}, "", dir / "orig2-renamed.mp4"},
      {"move", {{"folder", "later"}}, "", dir / "later" / "move.mp4"},
      {"local", Json::object(), elsewhere.string(), dir / "local.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = c.label + ".mp4";
    const std::string bytes = AddSource(src, 8 << 20, 60);
    const std::string id = Create(files_->HeldURL(src), c.label == "rename" ? "orig2" : c.label, true);
    StopPartWay(id, dir / (c.label == "rename" ? "orig2.mp4" : src));
    const size_t first_run = files_->HeldSpans(src).size();

    if (!c.edit.empty()) {
      Json body = c.edit;
      body["id"] = id;
      Call("tasks/edit", body);
    }
    if (!c.new_local.empty()) Call("config/set", {{"local", c.new_local}});
    files_->Release(src);
    Call("tasks/start", {{"id", id}});
    Json item = WaitStatus(id, "success");
    ExpectDownloaded(item, bytes, c.want);
    // Continued: some segment of the second run goes on from the byte a
    // segment of the first had reached (a run from zero would not).
    auto spans = files_->HeldSpans(src);
    const std::vector<StaticFiles::Span> first(spans.begin(), spans.begin() + first_run);
    bool continued = false;
    for (size_t i = first_run; i < spans.size(); ++i) {
      for (const auto& f : first) {
        const uint64_t reached = f.first + f.sent;
        continued |= f.first > 0 && spans[i].first > f.first && spans[i].first <= reached &&
                     spans[i].first + (64 << 10) > reached;
      }
    }
    EXPECT_TRUE(continued) << "downloaded again from zero";
    std::vector<std::string> left = FilesIn(dir);
    if (!c.new_local.empty()) {
      for (const auto& f : FilesIn(elsewhere)) left.push_back("elsewhere/" + f);
    }
    EXPECT_EQ(left, std::vector<std::string>{fs::relative(c.want, dir).string()}) << "nothing else stays behind";
    EXPECT_EQ(DeleteWithFiles(id).value("code", ""), "0");
    EXPECT_FALSE(fs::exists(c.want));
    if (!c.new_local.empty()) Call("config/set", {{"local", dir.string()}});
  }
}

// A task folder that is the user's link to another disk: the download goes
// there and deleting the task with its files takes the file from there,
// while a link at the file itself is never followed.
TEST_F(TaskAPIE2E, TaskFolderThatIsALinkIsWrittenAndDeletedAlike) {
  const fs::path disk = fs::path(tmp_.path()) / "other-disk";
  fs::create_directories(disk);
  fs::create_directories(engine_->DownloadDir());
  fs::create_directory_symlink(disk, engine_->DownloadDir() / "linked");
  std::ofstream(disk / "users.mp4", std::ios::binary) << "the user's own data";
  WaitPastChange(disk / "users.mp4");

  const std::string bytes = AddSource("far.mp4", 256 << 10, 70);
  Json created = Call("tasks/create", {{"url", files_->URL("far.mp4")}, {"name", "far"}, {"folder", "linked"},
                                      {"downloadNow", true}});
  const std::string id = created.value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  Json item = WaitStatus(id, "success");
  EXPECT_TRUE(ReadFile(disk / "far.mp4") == bytes) << item.dump(2);

  Json env = DeleteWithFiles(id);
  EXPECT_EQ(env.value("code", ""), "0") << env.dump();
  EXPECT_EQ(env["data"]["removed"].size(), 1u) << env.dump();
  EXPECT_FALSE(fs::exists(disk / "far.mp4"));
  EXPECT_TRUE(Task(id).is_null());
  EXPECT_EQ(ReadFile(disk / "users.mp4"), "the user's own data");
}

}  // namespace
}  // namespace quillon::e2e
