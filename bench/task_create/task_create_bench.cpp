// Measures POST /api/v1/tasks/batchCreate through the engine's HTTP server
// on 127.0.0.1 and prints each figure beside its peer in the same run:
//
//   1. A batch of 1,000 new URLs over 0, 10,000 and 100,000 stored tasks,
//      against the peer: the same 1,000 rows inserted bare with one
//      prepared statement in one transaction (the SQLite C API) into a
//      database made by NewDB holding the same stored tasks. Targets: at
//      most 10 times the peer at every size, and the batch over 100,000
//      tasks at most twice the batch over none.
//   2. A batch of 50 URLs with 1,000 event-stream clients connected to
//      /api/v1/events (each read by one epoll thread), against the same
//      batch with none. Target: at most 2 times.
//
//   build/bench/bin/bench_task_create [--runs N] [--sizes 0,10000,100000]
//
// Each run's URLs are new and point at a closed port on 127.0.0.1, so the
// title fillers the batch starts fail at once; the rows a run added are
// removed before the next run, so every run sees the same stored tasks.
// Figures are medians of the runs (default 7).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/json.h"
#include "common/base/random.h"
#include "common/base/temp_dir.h"
#include "common/httpx/client.h"
#include "common/httpx/server.h"
#include "internal/api/server/server.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/scheduler.h"
#include "internal/pkg/plugin/manager.h"
#include "internal/repository/db.h"
#include "internal/repository/download_task_repository.h"
#include "internal/repository/plugin_repository.h"
#include "internal/service/plugin_service.h"
#include "internal/service/task_service.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

// The batch sizes also fix the answer expected from the route: BatchCreate demands that as many
// tasks were created as URLs were sent.
constexpr int kBatch = 1000;
constexpr int kSmallBatch = 50;
constexpr int kStreamClients = 1000;
constexpr double kPeerTarget = 10;
constexpr double kGrowthTarget = 2;
constexpr double kStreamTarget = 2;

// std::exit does not destroy the locals of its callers, so an Engine alive at that point is not
// shut down and its serving thread is not joined.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_task_create: %s\n", what.c_str());
  std::exit(1);
}

// Gives the scheduler something to be built on. A download would report success at once, with no
// network or disk work.
class IdleDownloader final : public downloader::Downloader {
 public:
  base::Status Download(const base::ContextPtr&, const model::DownloadParams&, const model::Callbacks&) override {
    return base::Ok();
  }
};

// Needs at least one value, which holds because Flag never returns fewer than one run. With an
// even count it takes the upper of the two middle values: four runs give index 2.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stored tasks, oldest first, in one transaction.
void Fill(repository::DownloadTaskRepository& repo, int n) {
  static const char* kStatuses[] = {"success", "failed", "stopped", "ready"};
  const int64_t now = model::Timestamp::Now().Unix();
  // Stores at most 10,000 tasks per CreateMany call, which bounds the vector: 100,000 tasks take
  // ten calls, and 0 takes none.
  for (int start = 0; start < n; start += 10000) {
    std::vector<model::DownloadTask> tasks(std::min(10000, n - start));
    for (size_t k = 0; k < tasks.size(); ++k) {
      // The index over all batches, so names, URLs, statuses and dates carry on from one batch to
      // the next.
      const int i = start + static_cast<int>(k);
      model::DownloadTask& t = tasks[k];
      t.Name = "Stored " + std::to_string(i);
      // The path must not begin with "run-", or Forget would delete the stored tasks along with a
      // run's rows.
      t.URL = "http://127.0.0.1:9/stored/" + std::to_string(i);
      t.Status = kStatuses[i % 4];
      // One second apart, from n seconds ago up to one second ago, so stored tasks are older than
      // the rows a run adds.
      t.CreatedDate = model::Timestamp::FromUnix(now - n + i);
      t.UpdatedDate = t.CreatedDate;
    }
    if (auto st = repo.CreateMany(tasks); !st) Die("fill: " + st.error().Message());
  }
}

// The run mark keeps URLs new from run to run, and the index keeps them distinct within a batch.
// Callers must pass a mark beginning with "run-", since Forget finds the rows by it.
std::vector<std::string> Urls(const std::string& run, int n) {
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) urls.push_back("http://127.0.0.1:9/" + run + "/item/" + std::to_string(i));
  return urls;
}

void MustExec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed.
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    Die(std::string(sql) + ": " + msg);
  }
}

// The peer: the rows the route would store, with one prepared statement in
// one transaction.
double BareInsert(sqlite3* db, const std::vector<std::string>& urls) {
  // The clock covers everything from preparing the statement to finalizing it, including the
  // commit and the making of ids, names and times.
  const auto start = Clock::now();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO download_tasks (id, name, type, url, folder, headers, is_live, status, "
                         "file_path, log, archived_at, created_date, updated_date) "
                         "VALUES (?,?,'',?,'','',0,'ready','','',NULL,?,?)",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    Die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  MustExec(db, "BEGIN IMMEDIATE");
  for (const std::string& url : urls) {
    const std::string id = base::NewUUID();
    const std::string name = "untitled-" + id.substr(0, 10);
    const std::string now = model::Timestamp::Now().Format();
    // SQLITE_TRANSIENT makes SQLite take its own copy, so no binding points at this iteration's
    // strings once they are gone.
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, now.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) Die(std::string("insert: ") + sqlite3_errmsg(db));
    // Needed before the next round of binds, which SQLite refuses on a statement that has been
    // stepped and not reset.
    sqlite3_reset(stmt);
  }
  MustExec(db, "COMMIT");
  sqlite3_finalize(stmt);
  return Ms(Clock::now() - start);
}

// Removes every row a run added (their URLs carry the run's mark).
void Forget(sqlite3* db) { MustExec(db, "DELETE FROM download_tasks WHERE url LIKE 'http://127.0.0.1:9/run-%'"); }

// Builds a whole engine in a temporary directory and serves it on its own thread. The member order
// matters: members are destroyed in reverse, so the server goes before the services, those before
// the repositories and database they point to, and the directory last.
struct Engine {
  quillon::testing::TempDir tmp;
  std::unique_ptr<config::AppConfig> cfg;
  std::unique_ptr<repository::DB> db;
  std::unique_ptr<repository::DownloadTaskRepository> task_repo;
  std::unique_ptr<repository::PluginRepository> plugin_repo;
  std::unique_ptr<plugin::Manager> plugins;
  IdleDownloader idle;
  std::unique_ptr<downloader::Scheduler> scheduler;
  std::unique_ptr<service::PluginService> plugin_service;
  std::unique_ptr<service::DownloaderServerOf<downloader::Scheduler>> view;
  std::unique_ptr<service::DownloadTaskService> tasks;
  std::unique_ptr<server::Server> http;
  std::thread serving;
  std::string addr;

  explicit Engine(int stored) {
    config::Settings values;
    values.ConfigPath = tmp.Join("config.json");
    values.LogDir = tmp.Join("logs");
    values.Local = tmp.Join("downloads");
    values.PluginsPath = tmp.Join("plugins");
    fs::create_directories(values.Local);
    fs::create_directories(values.PluginsPath);
    cfg = std::make_unique<config::AppConfig>(values);
    auto opened = repository::NewDB(tmp.Join("data.db"));
    if (!opened) Die("NewDB: " + opened.error().Message());
    db = std::move(*opened);
    task_repo = std::make_unique<repository::DownloadTaskRepository>(db.get());
    plugin_repo = std::make_unique<repository::PluginRepository>(db.get());
    // Done before the server exists, so filling the store never overlaps a measured request.
    Fill(*task_repo, stored);
    plugins = std::make_unique<plugin::Manager>(values.PluginsPath);
    scheduler = std::make_unique<downloader::Scheduler>(&idle, 2, logger::NewTaskManager(tmp.Join("logs/tasks")));
    plugin_service = std::make_unique<service::PluginService>(plugin_repo.get(), plugins.get(), values.PluginsPath);
    // Adapts the concrete scheduler for the task service and the server, which are both given this
    // view. It holds a pointer, so the scheduler has to outlive it.
    view = std::make_unique<service::DownloaderServerOf<downloader::Scheduler>>(scheduler.get());
    tasks = std::make_unique<service::DownloadTaskService>(task_repo.get(), view.get(), plugin_service.get(), cfg.get());
    server::Deps deps;
    deps.cfg = cfg.get();
    deps.plugin_service = plugin_service.get();
    deps.task_service = tasks.get();
    deps.scheduler = view.get();
    deps.bus = &scheduler->Bus();
    deps.task_repo = task_repo.get();
    // Discards access-log lines.
    deps.access_log = [](std::string_view) {};
    http = server::NewServer(std::move(deps));
    // Port 0 lets the system pick a free port, so the real address can only be read from Addr
    // after this call. Listening before the thread starts also means a client can connect at once.
    if (auto st = http->Listen("127.0.0.1:0"); !st) Die("listen: " + st.error().Message());
    // Serve blocks, so it gets a thread of its own that ends after Shutdown.
    serving = std::thread([this] { (void)http->Serve(); });
    addr = http->Addr();
  }
  // Shutdown has to come before the join, which waits for Serve to return. The join cannot be left
  // out either: destroying a thread that is still joinable ends the program. The context limits
  // the shutdown to ten seconds.
  ~Engine() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    (void)http->Shutdown(ctx);
    cancel();
    serving.join();
  }
};

// Sends one batch and returns the time of the round trip alone: the body is built before the clock
// starts, and the answer is parsed after it stops.
double BatchCreate(const httpx::Client& client, const std::string& addr, const std::vector<std::string>& urls) {
  std::string lines;
  // The route takes a single string with one URL per line, not a JSON array.
  for (const auto& u : urls) lines += u + "\n";
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/api/v1/tasks/batchCreate";
  req.body = base::OrderedJson{{"urls", lines}}.dump();
  req.headers.Set("Content-Type", "application/json");
  const auto start = Clock::now();
  auto resp = client.Do(req);
  const double ms = Ms(Clock::now() - start);
  if (!resp) Die("request: " + resp.error().Message());
  auto json = base::ParseJson(resp->body);
  // The code is the string "0", not a number. A created count below the number of URLs also ends
  // the benchmark, since the time would then cover fewer rows than the peer inserts.
  if (!json || (*json)["code"] != "0" || (*json)["data"]["created"] != static_cast<int>(urls.size())) {
    Die("answer: " + resp->body.substr(0, 300));
  }
  return ms;
}

struct SizeFigures {
  int stored;
  double engine_ms;
  double bare_ms;
};

// Times the route and the bare insert in turn on two databases with equal contents, giving both
// the same URLs in each run, and returns the medians.
SizeFigures MeasureSize(const httpx::Client& client, int stored, int runs) {
  Engine engine(stored);
  // The peer's own database, made the same way with the same stored tasks.
  quillon::testing::TempDir peer_dir;
  {
    auto peer_db = repository::NewDB(peer_dir.Join("data.db"));
    if (!peer_db) Die("NewDB: " + peer_db.error().Message());
    repository::DownloadTaskRepository repo(peer_db->get());
    Fill(repo, stored);
  }
  sqlite3* bare = nullptr;
  if (sqlite3_open(peer_dir.Join("data.db").c_str(), &bare) != SQLITE_OK) Die("open peer database");
  // A second connection to the engine's file, used only to delete a run's rows. The engine may be
  // writing at that moment, so it waits up to five seconds for the lock.
  sqlite3* engine_raw = nullptr;
  if (sqlite3_open(engine.tmp.Join("data.db").c_str(), &engine_raw) != SQLITE_OK) Die("open engine database");
  sqlite3_busy_timeout(engine_raw, 5000);

  std::vector<double> engine_ms, bare_ms;
  // The mark uses r + 1, so the warm-up is "run-0" and the first counted run is "run-1".
  for (int r = -1; r < runs; ++r) {  // run -1 warms up
    const auto urls = Urls("run-" + std::to_string(r + 1), kBatch);
    const double e = BatchCreate(client, engine.addr, urls);
    const double b = BareInsert(bare, urls);
    if (r >= 0) {
      engine_ms.push_back(e);
      bare_ms.push_back(b);
    }
    // Outside both timings, and done for the warm-up too, so each run starts from the stored tasks
    // alone.
    Forget(engine_raw);
    Forget(bare);
  }
  // Closed here, before the temporary directories that hold the files are destroyed on return.
  sqlite3_close(engine_raw);
  sqlite3_close(bare);
  return {stored, Median(engine_ms), Median(bare_ms)};
}

// Event-stream clients on raw sockets, all read by one epoll thread.
class StreamClients {
 public:
  // Connects and sends every request from the calling thread. The reader starts only after the
  // last socket is registered, so the descriptor list is complete and is not changed while the
  // reader runs.
  StreamClients(const std::string& addr, int n) {
    // Splits "host:port" at the last colon. The host has to be a numeric IPv4 address, because
    // inet_pton does no name look-up.
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: " + addr + "\r\nAccept: text/event-stream\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect stream client");
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("write request");
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
    }
    reader_ = std::thread([this] { Read(); });
  }
  // The reader must have ended before the descriptors are closed, or it could read from a closed
  // one or from a number already reused.
  ~StreamClients() {
    stop_ = true;
    reader_.join();
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  uint64_t Bytes() const { return bytes_; }
  // Clients whose stream has begun.
  int Open() const { return open_; }

 private:
  void Read() {
    std::vector<epoll_event> events(256);
    char buf[4096];
    while (!stop_) {
      // The 50 ms limit lets the loop notice stop_ even when no stream sends anything.
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        // The sockets are blocking, but epoll has just reported this one readable, so the read
        // does not wait. Anything beyond 4,096 bytes is reported again by the next epoll_wait.
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) continue;
        bytes_ += static_cast<uint64_t>(got);
        if (static_cast<size_t>(fd) >= seen_.size()) seen_.resize(fd + 1);
        // The first bytes on a descriptor, which include the response head, count its stream as
        // begun; later reads only add to the byte total.
        if (!seen_[fd]) {
          seen_[fd] = true;
          ++open_;
        }
      }
    }
  }
  int epoll_ = -1;
  std::vector<int> fds_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int> open_{0};
  std::vector<bool> seen_;  // by descriptor; the reader thread's own
};

// Returns the value after the first match of name. The loop stops one short of the end, so a flag
// given last without a value is ignored. Values below 1 and text that is not a number become 1.
int Flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

// Cuts the list at its commas: for "0,10000,100000" start moves from 0 to 2 to 8, and the last
// piece, with no comma after it, ends the loop. Order is kept, which matters for the growth figure
// in main.
std::vector<int> Sizes(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--sizes") {
      std::vector<int> out;
      std::string list = argv[i + 1];
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        out.push_back(std::atoi(list.substr(start, comma - start).c_str()));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
  }
  return {0, 10000, 100000};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = Flag(argc, argv, "--runs", 7);
  const std::vector<int> sizes = Sizes(argc, argv);
  // Both ends of each stream live in this process, so 1,000 clients need 2,000 descriptors; 256
  // more are left for files, databases and the rest, 2,256 in all.
  if (auto raised = httpx::RaiseOpenFileLimit(); !raised || *raised < 2 * kStreamClients + 256) {
    Die("too few open files allowed for the stream clients");
  }
  quillon::testing::TempDir logs;
  logger::Config log_cfg = logger::DefaultConfig();
  log_cfg.LogDir = logs.Join("logs");
  // Keeps log lines out of the printed table.
  log_cfg.Console = false;
  if (auto st = logger::Init(log_cfg); !st) Die("logger: " + st.error().Message());

  httpx::ClientOptions options;
  // Long enough for a slow batch to be measured instead of cut off as a failed request.
  options.timeout = std::chrono::seconds(600);
  httpx::Client client(options);

  std::printf("POST /api/v1/tasks/batchCreate of %d URLs, median of %d runs\n", kBatch, runs);
  std::printf("%-14s %12s %12s %10s\n", "stored tasks", "engine (ms)", "bare (ms)", "ratio");
  std::vector<SizeFigures> figures;
  bool peer_met = true;
  for (int stored : sizes) {
    figures.push_back(MeasureSize(client, stored, runs));
    const SizeFigures& f = figures.back();
    const double ratio = f.engine_ms / f.bare_ms;
    // Stays false after the first size that misses, so the verdict covers all sizes.
    peer_met = peer_met && ratio <= kPeerTarget;
    std::printf("%-14d %12.2f %12.2f %10.2f\n", f.stored, f.engine_ms, f.bare_ms, ratio);
    // Shows each row as soon as it is ready, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
  std::printf("target engine/bare <= %.0f at every size: %s\n", kPeerTarget, peer_met ? "met" : "NOT met");
  // Compares the last size with the first in the order given on the command line, so it needs at
  // least two sizes.
  if (figures.size() > 1) {
    const double growth = figures.back().engine_ms / figures.front().engine_ms;
    std::printf("growth %d -> %d stored tasks: %.2fx (target <= %.0f: %s)\n", figures.front().stored,
                figures.back().stored, growth, kGrowthTarget, growth <= kGrowthTarget ? "met" : "NOT met");
  }

  // Event-stream clients.
  {
    // A new engine with no stored tasks serves both halves of the comparison, so the connected
    // clients are the difference between them.
    Engine engine(0);
    sqlite3* raw = nullptr;
    if (sqlite3_open(engine.tmp.Join("data.db").c_str(), &raw) != SQLITE_OK) Die("open engine database");
    sqlite3_busy_timeout(raw, 5000);
    // The mark keeps the URLs of the two halves apart ("run-alone0", "run-streams0"), and both
    // still match the pattern in Forget. Run -1 warms up and is not counted.
    auto measure = [&](const std::string& mark) {
      std::vector<double> ms;
      for (int r = -1; r < runs; ++r) {
        const double t = BatchCreate(client, engine.addr, Urls("run-" + mark + std::to_string(r + 1), kSmallBatch));
        if (r >= 0) ms.push_back(t);
        Forget(raw);
      }
      return Median(ms);
    };
    const double alone = measure("alone");
    double with_clients = 0;
    uint64_t bytes = 0;
    {
      StreamClients clients(engine.addr, kStreamClients);
      // Every client's stream is open before the first batch.
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (clients.Open() < kStreamClients && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // With fewer streams open the figure would not stand for the stated number of clients, so
      // the benchmark stops.
      if (clients.Open() < kStreamClients) Die("event-stream clients did not all connect");
      with_clients = measure("streams");
      // Read while the clients still exist. It counts everything since they connected, response
      // heads and the warm-up batch included.
      bytes = clients.Bytes();
    }
    sqlite3_close(raw);
    const double ratio = with_clients / alone;
    std::printf("batchCreate of %d URLs, median of %d runs: %.2f ms alone, %.2f ms with %d event-stream clients "
                "(%.2fx; %llu bytes read by the clients; target <= %.0f: %s)\n",
                kSmallBatch, runs, alone, with_clients, kStreamClients, ratio, static_cast<unsigned long long>(bytes),
                kStreamTarget, ratio <= kStreamTarget ? "met" : "NOT met");
  }
  logger::Sync();
  return 0;
}
