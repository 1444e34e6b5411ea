// Measures POST /api/v1/tasks/list through the engine's HTTP server on
// 127.0.0.1 over 10,000 stored tasks (--tasks N for another number): the
// first, the middle and the last page (page size 50) in the same run, with
// their medians and ratios to the first. The cost of a page should not grow
// with its position: the target is the last page within 1.5 times the
// first.
//
// The peer, in the same run: what the list does, done bare. The count of
// all rows, the page's rows through one prepared SQLiteCpp statement on the
// same file with the page's query, their columns encoded as a JSON array of
// objects by nlohmann::json, and per row the same file look-up (a glob of
// "<name>.*" in its folder). A page should cost at most 5 times that
// (ratio = page / bare, for every page). The log the later visits write is
// printed per request.
//
//   build/release/bin/bench_task_list [--runs N] [--tasks N]
//
// Everything is real but the downloads: a database file made by NewDB in a
// temporary directory, filled through the task repository; the scheduler,
// plugin, asset and task services wired as at start-up (the scheduler's
// downloader is never called); the logger writing its file at info level.
// Every third task is "success" with its output file "<name>.mp4" present
// in the download folder (or its sub-folder) but not recorded in the task
// row, so the list finds it by the glob on the task's name; the rest are
// "ready", "failed" or "stopped" without files.
//
// Two rounds, each taking the three pages in turn:
//   - first visit: before every request the recorded file paths are cleared
//     again, so each request finds the files by globbing and backfills them;
//   - later visits: the paths found stay recorded, as after a first look.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/base/glob.h"
#include "common/base/json.h"
#include "common/base/temp_dir.h"
#include "common/httpx/client.h"
#include "internal/api/server/server.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/scheduler.h"
#include "internal/pkg/plugin/manager.h"
#include "internal/repository/asset_repository.h"
#include "internal/repository/db.h"
#include "internal/repository/download_task_repository.h"
#include "internal/repository/plugin_repository.h"
#include "internal/service/asset_service.h"
#include "internal/service/plugin_service.h"
#include "internal/service/task_service.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

int kTasks = 10000;
constexpr int kPageSize = 50;
// The pages measured: the first, one in the middle and the last.
int kMidPage = 100;
int kFarPage = 200;
constexpr double kTarget = 1.5;
constexpr double kBareTarget = 5;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_task_list: %s\n", what.c_str());
  std::exit(1);
}

// Never called: no task is started.
class IdleDownloader final : public downloader::Downloader {
 public:
  base::Status Download(const base::ContextPtr&, const model::DownloadParams&, const model::Callbacks&) override {
    return base::Ok();
  }
};

std::string Name(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Show S%02dE%03d - episode %05d", i / 500 + 1, i % 500 + 1, i);
  return buf;
}

// Stores the tasks, oldest first, and leaves the output file of every
// "success" task in its folder.
void Fill(repository::DownloadTaskRepository& repo, const std::string& local) {
  static const char* kOthers[] = {"ready", "failed", "stopped"};
  std::vector<model::DownloadTask> tasks(kTasks);
  const int64_t now = model::Timestamp::Now().Unix();
  for (int i = 0; i < kTasks; ++i) {
    model::DownloadTask& t = tasks[i];
    t.Name = Name(i);
    t.URL = "http://127.0.0.1/media/" + std::to_string(i) + "/index.m3u8";
    t.Type = i % 2 ? "quillon-core" : "aria2";
    t.Folder = i % 10 == 0 ? "series" : "";
    t.Status = i % 3 == 0 ? "success" : kOthers[(i / 3) % 3];
    t.CreatedDate = model::Timestamp::FromUnix(now - kTasks + i);
    t.UpdatedDate = t.CreatedDate;
    if (t.Status == "success") {
      fs::path dir = fs::path(local) / t.Folder;
      fs::create_directories(dir);
      std::ofstream(dir / (t.Name + ".mp4")) << "media";
    }
  }
  if (auto st = repo.CreateMany(tasks); !st) Die("CreateMany: " + st.error().Message());
}

struct Answer {
  double ms = 0;
  size_t items = 0;
  size_t existing = 0;
  int64_t total = 0;
};

Answer List(const httpx::Client& client, const std::string& url, int page) {
  const std::string body = R"({"page":)" + std::to_string(page) + R"(,"pageSize":)" + std::to_string(kPageSize) + "}";
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  const auto start = Clock::now();
  auto resp = client.Do(req);
  const auto end = Clock::now();
  if (!resp) Die("request: " + resp.error().Message());
  auto json = base::ParseJson(resp->body);
  if (!json || (*json)["code"] != "0") Die("answer: " + resp->body.substr(0, 300));
  Answer a;
  a.ms = std::chrono::duration<double, std::milli>(end - start).count();
  const auto& data = (*json)["data"];
  a.total = data["total"].get<int64_t>();
  a.items = data["list"].size();
  for (const auto& item : data["list"]) a.existing += item["exist"].get<bool>() ? 1 : 0;
  return a;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of the three pages.
struct Round {
  double ms[3] = {0, 0, 0};  // first, middle, last
  double Ratio(int i) const { return ms[0] > 0 ? ms[i] / ms[0] : 0; }
};

const int* Pages() {
  static int pages[3];
  pages[0] = 1;
  pages[1] = kMidPage;
  pages[2] = kFarPage;
  return pages;
}

// Takes the three pages in turn runs times each; before every request
// calls reset (may be empty).
Round Measure(const httpx::Client& client, const std::string& url, int runs, const std::function<void()>& reset) {
  std::vector<double> ms[3];
  for (int r = 0; r < runs; ++r) {
    for (int i = 0; i < 3; ++i) {
      if (reset) reset();
      Answer a = List(client, url, Pages()[i]);
      if (a.items != kPageSize || a.total != kTasks) Die("page " + std::to_string(Pages()[i]) + " answered a short list");
      ms[i].push_back(a.ms);
    }
  }
  Round out;
  for (int i = 0; i < 3; ++i) out.ms[i] = Median(ms[i]);
  return out;
}

// The peer: the count of all rows, the page's rows through one prepared
// statement with their columns as JSON, and for each row the same look-up
// for its output file the list makes (a glob of "<name>.*" in its folder).
// Returns the encoded size so that the work cannot be left out.
size_t BareRead(SQLite::Database& db, const std::string& sql, int page, const std::string& local) {
  SQLite::Statement count(db, "SELECT count(*) FROM download_tasks WHERE archived_at IS NULL");
  if (!count.executeStep() || count.getColumn(0).getInt64() != kTasks) Die("bare count");
  SQLite::Statement stmt(db, sql);
  stmt.bind(1, kPageSize);
  stmt.bind(2, static_cast<int64_t>(page - 1) * kPageSize);
  nlohmann::json list = nlohmann::json::array();
  const int columns = stmt.getColumnCount();
  while (stmt.executeStep()) {
    nlohmann::json row = nlohmann::json::object();
    for (int c = 0; c < columns; ++c) {
      SQLite::Column col = stmt.getColumn(c);
      if (col.isNull()) {
        row[col.getName()] = nullptr;
      } else if (col.isInteger()) {
        row[col.getName()] = col.getInt64();
      } else {
        row[col.getName()] = col.getString();
      }
    }
    const std::string dir = row["folder"].is_string() && !row["folder"].get<std::string>().empty()
                                ? local + "/" + row["folder"].get<std::string>()
                                : local;
    row["exist"] = !base::Glob(base::GlobEscape(dir) + "/" + row["name"].get<std::string>() + ".*").empty();
    list.push_back(std::move(row));
  }
  if (list.size() != kPageSize) Die("bare read of page " + std::to_string(page) + " answered a short list");
  return list.dump().size();
}

Round MeasureBare(SQLite::Database& db, int runs, const std::string& local) {
  const std::string sql = repository::TaskPageSql(0);
  std::vector<double> ms[3];
  size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      bytes += BareRead(db, sql, Pages()[i], local);
      const auto end = Clock::now();
      ms[i].push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
  if (bytes == 0) Die("bare read encoded nothing");
  Round out;
  for (int i = 0; i < 3; ++i) out.ms[i] = Median(ms[i]);
  return out;
}

uint64_t DirBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) total += it->file_size(fec);
  }
  return total;
}

int Runs(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") return std::max(1, std::atoi(argv[i + 1]));
  }
  return 31;
}

int Tasks(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--tasks") return std::max(3 * kPageSize, std::atoi(argv[i + 1]));
  }
  return 10000;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = Runs(argc, argv);
  kTasks = Tasks(argc, argv);
  kFarPage = (kTasks + kPageSize - 1) / kPageSize;
  kMidPage = (kFarPage + 1) / 2;
  quillon::testing::TempDir tmp;
  const std::string local = tmp.Join("downloads");
  fs::create_directories(local);

  logger::Config log_cfg = logger::DefaultConfig();
  log_cfg.LogDir = tmp.Join("logs");
  log_cfg.Console = false;
  if (auto st = logger::Init(log_cfg); !st) Die("logger: " + st.error().Message());

  config::Settings values;
  values.ConfigPath = tmp.Join("config.json");
  values.LogDir = tmp.Join("logs");
  values.Local = local;
  values.PluginsPath = tmp.Join("plugins");
  fs::create_directories(values.PluginsPath);
  config::AppConfig cfg(values);

  auto db = repository::NewDB(tmp.Join("data.db"));
  if (!db) Die("NewDB: " + db.error().Message());
  repository::DownloadTaskRepository task_repo(db->get());
  repository::PluginRepository plugin_repo(db->get());
  repository::AssetRepository asset_repo(db->get());
  Fill(task_repo, local);

  plugin::Manager plugins(values.PluginsPath);
  IdleDownloader idle;
  downloader::Scheduler scheduler(&idle, 2, logger::NewTaskManager(tmp.Join("logs/tasks")));
  service::PluginService plugin_service(&plugin_repo, &plugins, values.PluginsPath);
  service::AssetService assets(&asset_repo);
  service::DownloaderServerOf<downloader::Scheduler> scheduler_view(&scheduler);
  service::DownloadTaskService tasks(&task_repo, &scheduler_view, &plugin_service, &cfg);
  tasks.SetAssetService(&assets);

  server::Deps deps;
  deps.cfg = &cfg;
  deps.plugin_service = &plugin_service;
  deps.task_service = &tasks;
  deps.scheduler = &scheduler_view;
  deps.bus = &scheduler.Bus();
  deps.task_repo = &task_repo;
  deps.access_log = [](std::string_view) {};
  auto http = server::NewServer(std::move(deps));
  if (auto st = http->Listen("127.0.0.1:0"); !st) Die("listen: " + st.error().Message());
  std::thread serving([&] { (void)http->Serve(); });
  const std::string url = "http://" + http->Addr() + "/api/v1/tasks/list";

  httpx::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  httpx::Client client(options);

  // Warm-up, and a check that the files are found on both pages.
  for (int page : {1, kMidPage, kFarPage}) {
    Answer a = List(client, url, page);
    std::printf("page %3d: %zu items, %zu with their file found, total %lld\n", page, a.items, a.existing,
                static_cast<long long>(a.total));
    if (a.existing == 0) Die("no output file was found");
  }

  auto forget_paths = [&] {
    if (auto r = (*db)->Handle().Exec("UPDATE download_tasks SET file_path = '' WHERE file_path <> ''"); !r) {
      Die("reset: " + r.error().Message());
    }
  };
  const Round first = Measure(client, url, runs, forget_paths);
  const uint64_t log_before = DirBytes(tmp.Join("logs"));
  const Round later = Measure(client, url, runs, nullptr);
  logger::Sync();
  const double log_per_request = static_cast<double>(DirBytes(tmp.Join("logs")) - log_before) / (3.0 * runs);
  SQLite::Database bare_db(tmp.Join("data.db"), SQLite::OPEN_READONLY);
  const Round bare = MeasureBare(bare_db, runs, local);

  std::printf("POST /api/v1/tasks/list, %d tasks, page size %d, median of %d requests per page\n", kTasks, kPageSize,
              runs);
  std::printf("%-14s %10s %10s %10s %8s %8s %9s %9s %9s\n", "round", "first ms", "middle ms", "last ms", "mid/1",
              "last/1", "1/bare", "mid/bare", "last/bare");
  bool met = true, bare_met = true;
  for (const auto& [label, r] : {std::pair{"first visit", first}, std::pair{"later visits", later}}) {
    double vs_bare[3];
    for (int i = 0; i < 3; ++i) vs_bare[i] = r.ms[i] / bare.ms[i];
    std::printf("%-14s %10.3f %10.3f %10.3f %8.2f %8.2f %9.2f %9.2f %9.2f\n", label, r.ms[0], r.ms[1], r.ms[2],
                r.Ratio(1), r.Ratio(2), vs_bare[0], vs_bare[1], vs_bare[2]);
    met = met && r.Ratio(2) <= kTarget;
    for (double v : vs_bare) bare_met = bare_met && v <= kBareTarget;
  }
  std::printf("%-14s %10.3f %10.3f %10.3f %8.2f %8.2f\n", "bare read", bare.ms[0], bare.ms[1], bare.ms[2],
              bare.Ratio(1), bare.Ratio(2));
  std::printf("target last/first <= %.1f: %s\n", kTarget, met ? "met" : "NOT met");
  std::printf("target page/bare <= %.0f: %s\n", kBareTarget, bare_met ? "met" : "NOT met");
  std::printf("log written per list request (later visits): %.0f bytes\n", log_per_request);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  (void)http->Shutdown(ctx);
  cancel();
  serving.join();
  logger::Sync();
  return 0;
}
