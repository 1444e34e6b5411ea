#include "internal/service/task_service.h"
#include "internal/model/download_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "common/base/file_clock_testing.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/pkg/downloader/errors.h"
#include "internal/repository/asset_repository.h"
#include "internal/service/plugin_service_test_support.h"

namespace quillon::service {
namespace {

namespace fs = std::filesystem;
using quillon::testing::WaitPastChange;


TEST(ParseHeadersTest, KeepsWellFormedLinesExceptRanges) {
  EXPECT_EQ(ParseHeaders("Referer: https://a.example/x\nRange: bytes=0-\nno colon here\n: starts with colon\n"),
            (std::vector<std::string>{"Referer: https://a.example/x"}));
  EXPECT_EQ(ParseHeaders("  Cookie :  a=b:c  \n\nIF-RANGE: x\nX-Empty:   \nUser-Agent: ua"),
            (std::vector<std::string>{"Cookie: a=b:c", "User-Agent: ua"}));
  EXPECT_TRUE(ParseHeaders("").empty());
}

TEST(BestFileTest, PrefersTheFirstVideoElseTheFirst) {
  EXPECT_EQ(BestFile({"/d/n.part", "/d/n.mp4"}), "/d/n.mp4");
  EXPECT_EQ(BestFile({"/d/n.srt", "/d/n.txt"}), "/d/n.srt");
  EXPECT_EQ(BestFile({"/d/n.m4a", "/d/n.webm", "/d/n.mkv"}), "/d/n.webm");
  EXPECT_EQ(BestFile({}), "");
}

TEST(InferOutputFromLogsTest, ReadsBBDownConsoleLines) {
  repository::testing::TempDir tmp;
  fs::create_directories(tmp.Join("T"));
  testing::WriteFileBytes(tmp.Join("T/[P2]other.mkv"), "x");
  testing::WriteFileBytes(tmp.Join("T/[P3]x.mp4"), "x");
  std::vector<std::string> lines = {
      "\b\b视频标题: T  ",
      "P1:  [111] [First] [10m]",
      "P2:  [222] [ E ] [12m]",
      "[2024-01-01] - rel/a.mp4已存在",
      "[x] - /abs//dir/../b.srt已存在 [y] - c.m4a已存在",
      "开始解析P1:",
      "开始解析P2:",
      "",
  };
  EXPECT_EQ(InferOutputFromLogs(lines, tmp.path()),
            (std::vector<std::string>{tmp.Join("rel/a.mp4"), "/abs/b.srt", tmp.Join("c.m4a"), tmp.Join("T/[P2]E.mp4"),
                                      tmp.Join("T/[P2]other.mkv")}));
  EXPECT_TRUE(InferOutputFromLogs({"视频标题: T"}, tmp.path()).empty());
}

// A page server on 127.0.0.1: /og, /meta, /title, /none, /endless, /hop/N (N
// redirects left), /ua (answers the User-Agent as the title), /away
// (redirects to the same server under the name "localhost").
class TitleServer {
 public:
  TitleServer() {
    auto router = std::make_shared<httpx::Router>();
    auto page = [](std::string body) {
      return [body](httpx::Request&, httpx::ResponseWriter& w) {
        w.WriteHeader(200);
        (void)w.Write(body);
      };
    };
    router->GET("/og", page("  <html><head><META property='og:title' content=' OG Title '>"
                            "<title>Other</title></head></html>"));
    router->GET("/meta", page("<meta name=\"title\" content=\"Meta &amp; Title\"><title>Other</title>"));
    router->GET("/title", page("<TITLE lang=\"en\">\n Plain Title \n</TITLE>"));
    router->GET("/none", page("<p>no title</p>"));
    router->GET("/climb", page("<title>../../../../tmp/evil\nname</title>"));
    router->GET("/ua", [](httpx::Request& req, httpx::ResponseWriter& w) {
      w.WriteHeader(404);
      (void)w.Write("<title>" + std::string(req.Header().Get("User-Agent")) + "</title>");
    });
    router->GET("/hop/:n", [](httpx::Request& req, httpx::ResponseWriter& w) {
      int n = std::stoi(std::string(req.Param("n")));
      w.Header().Set("Location", n > 0 ? "/hop/" + std::to_string(n - 1) : "/title");
      w.WriteHeader(302);
    });
    router->GET("/away", [this](httpx::Request&, httpx::ResponseWriter& w) {
      w.Header().Set("Location", "http://localhost:" + port() + "/ua");
      w.WriteHeader(302);
    });
    // A title, then bytes without end, as a live stream or a huge file.
    router->GET("/endless", [](httpx::Request&, httpx::ResponseWriter& w) {
      w.WriteHeader(200);
      if (!w.Write("<title>Endless</title>")) return;
      const std::string chunk(64 << 10, 'x');
      while (w.Write(chunk)) {
      }
    });
    router->GET("/near", [](httpx::Request&, httpx::ResponseWriter& w) {
      w.Header().Set("Location", "/ua");
      w.WriteHeader(302);
    });
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }
  std::string url(std::string_view path) const { return server_->url(path); }
  std::string port() const { return server_->addr().substr(server_->addr().rfind(':') + 1); }

 private:
  std::unique_ptr<httpx::testing::TestServer> server_;
};

TEST(GetPageTitleTest, PatternsRedirectsAndUserAgents) {
  TitleServer pages;
  struct Case {
    const char* path;
    const char* title;
  };
  const Case cases[] = {
      {"/og", "OG Title"},
      {"/meta", "Meta &amp; Title"},
      {"/title", "Plain Title"},
      {"/none", ""},
      {"/hop/4", "Plain Title"},  // five redirects
      {"/near",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Safari/537.36"},
      {"/away", "quillon/1.0"},
      {"/endless", "Endless"},  // read up to a bound, not to the end or the time limit
  };
  for (const auto& c : cases) {
    auto title = GetPageTitle(pages.url(c.path));
    ASSERT_TRUE(title) << c.path << ": " << title.error().Message();
    EXPECT_EQ(*title, c.title) << c.path;
  }
  auto too_many = GetPageTitle(pages.url("/hop/5"));
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().Message().find("stopped after 5 redirects"), std::string::npos)
      << too_many.error().Message();
}

class FakeDownloader final : public DownloaderServer {
 public:
  event::Bus& Bus() override { return bus; }
  base::Result<std::vector<std::string>> GetTaskLogs(const std::string& id) const override {
    auto it = logs.find(id);
    if (it == logs.end()) return std::vector<std::string>{};
    return it->second;
  }
  base::Result<std::map<std::string, std::string>> StartTask(const model::DownloadParams& p) override {
    started.push_back(p);
    if (start_error) return base::Fail(*start_error);
    return std::map<std::string, std::string>{{"status", "waiting"}};
  }
  // A run ends at once when stopped.
  base::Status StopTask(const std::string& id) override {
    stops.push_back(id);
    if (auto it = runtime.find(id); it != runtime.end()) it->second.Status = "stopped";
    return base::Ok();
  }
  std::optional<model::TaskInfo> GetTask(const std::string& id) const override {
    auto it = runtime.find(id);
    if (it == runtime.end()) return std::nullopt;
    return it->second;
  }
  std::vector<model::TaskInfo> GetAllTasks() const override { return {}; }

  event::Bus bus;
  std::map<std::string, std::vector<std::string>> logs;
  std::vector<model::DownloadParams> started;
  std::optional<base::Error> start_error;
  std::map<std::string, model::TaskInfo> runtime;
  std::vector<std::string> stops;
};

class TaskServiceTest : public testing::PluginServiceFixture {
 protected:
  void SetUp() override {
    PluginServiceFixture::SetUp();
    local_ = tmp_.Join("downloads");
    fs::create_directories(local_);
    cfg_.SetLocalDir(local_);
    tasks_ = std::make_unique<repository::DownloadTaskRepository>(db_.get());
    asset_repo_ = std::make_unique<repository::AssetRepository>(db_.get());
    assets_ = std::make_unique<AssetService>(asset_repo_.get());
    svc_ = std::make_unique<DownloadTaskService>(tasks_.get(), &fake_, service_.get(), &cfg_);
    svc_->SetAssetService(assets_.get());
  }
  void InstallPlugin(const std::string& type, const std::vector<std::string>& rules = {}) {
    ASSERT_TRUE(service_->ImportPlugin(testing::PackageZip(type + "-name", type), ""));
    if (!rules.empty()) {
      ASSERT_TRUE(service_->UpdateMatchRules(MustFindByType(type).ID, rules));
    }
  }
  model::DownloadTask Stored(const std::string& url, const std::string& status, const std::string& name = "") {
    model::DownloadTask t;
    t.URL = url;
    t.Name = name.empty() ? "n-" + std::to_string(++counter_) : name;
    t.Status = status;
    EXPECT_TRUE(tasks_->Create(t));
    return t;
  }
  model::DownloadTask Read(const std::string& id) {
    auto t = tasks_->FindByID(id);
    EXPECT_TRUE(t) << id;
    return t ? *t : model::DownloadTask{};
  }
  // The stored name once the title filler has replaced the first one (or
  // the first one when it never does within a generous deadline).
  std::string SettledName(const std::string& id, const std::string& first) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string name = Read(id).Name;
    while (name == first && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      name = Read(id).Name;
    }
    return name;
  }

  config::AppConfig cfg_;
  std::string local_;
  int counter_ = 0;
  FakeDownloader fake_;
  std::unique_ptr<repository::DownloadTaskRepository> tasks_;
  std::unique_ptr<repository::AssetRepository> asset_repo_;
  std::unique_ptr<AssetService> assets_;
  std::unique_ptr<DownloadTaskService> svc_;
};

TEST_F(TaskServiceTest, DuplicatesAreActiveTasksWithTheSameURL) {
  auto active = Stored("http://a/1", "downloading", "Active");
  Stored("http://a/2", "success", "Done");

  model::DownloadTask dup{.Name = "mine", .URL = "http://a/1", .Status = "ready"};
  auto d = svc_->AddDownloadTask(dup);
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d);
  EXPECT_EQ(dup.ID, active.ID);
  EXPECT_EQ(dup.Name, "Active");

  model::DownloadTask fresh{.Name = "  Done  ", .URL = "http://a/2", .Status = "ready"};
  d = svc_->AddDownloadTask(fresh);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_NE(fresh.ID, "");
  ASSERT_TRUE(fresh.Name.starts_with("Done-")) << fresh.Name;
  EXPECT_EQ(fresh.Name.size(), std::string("Done-").size() + 10);
  EXPECT_EQ(Read(fresh.ID).Name, fresh.Name);

  auto archived = Stored("http://a/3", "ready", "Old");
  ASSERT_TRUE(tasks_->Delete(archived.ID));
  model::DownloadTask reuse{.Name = "Old", .URL = "http://a/3", .Status = "ready"};
  ASSERT_TRUE(svc_->AddDownloadTask(reuse));
  EXPECT_EQ(reuse.Name, "Old");
  EXPECT_NE(reuse.ID, archived.ID);
}

// Creates of one URL, or of one name, that arrive together: one task per
// URL, and no two tasks share a name (they would share an output file).
TEST_F(TaskServiceTest, ConcurrentCreatesOfOneURLMakeOneTask) {
  constexpr int kCallers = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string url = "http://race/" + std::to_string(round);
    std::vector<model::DownloadTask> same_url(kCallers), same_name(kCallers);
    std::vector<base::Result<bool>> dup(kCallers, false), other(kCallers, false);
    std::latch go(2 * kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        same_url[i].Name = "Same" + std::to_string(round);
        same_url[i].URL = url;
        same_url[i].Status = "ready";
        go.arrive_and_wait();
        dup[i] = svc_->AddDownloadTask(same_url[i]);
      });
      callers.emplace_back([&, i] {
        same_name[i].Name = "Name" + std::to_string(round);
        same_name[i].URL = url + "/" + std::to_string(i);
        same_name[i].Status = "ready";
        go.arrive_and_wait();
        other[i] = svc_->AddDownloadTask(same_name[i]);
      });
    }
    for (auto& t : callers) t.join();
    int created = 0;
    std::set<std::string> ids, names;
    for (int i = 0; i < kCallers; ++i) {
      ASSERT_TRUE(dup[i]) << dup[i].error().Message();
      ASSERT_TRUE(other[i]) << other[i].error().Message();
      if (!*dup[i]) ++created;
      ids.insert(same_url[i].ID);
      EXPECT_FALSE(*other[i]);
      names.insert(same_name[i].Name);
    }
    EXPECT_EQ(created, 1) << url;
    EXPECT_EQ(ids.size(), 1u) << url;
    EXPECT_EQ(names.size(), size_t{kCallers}) << url;
  }
}

TEST_F(TaskServiceTest, UntitledTasksTakeThePageTitle) {
  TitleServer pages;
  Stored("http://other", "success", "Plain Title");
  model::DownloadTask t{.URL = pages.url("/title"), .Status = "ready"};
  ASSERT_TRUE(svc_->AddDownloadTask(t));
  EXPECT_EQ(t.Name, "title");  // after the URL until the page is read

  std::string name = SettledName(t.ID, t.Name);
  ASSERT_TRUE(name.starts_with("Plain Title-")) << name;
  EXPECT_EQ(name.size(), std::string("Plain Title-").size() + 10);
}

// A batch of untitled tasks has its titles fetched by a few threads, not
// one per task: the page server never sees more than eight requests at
// once, every task gets its page's title, and a task deleted before its
// turn keeps its name.
TEST_F(TaskServiceTest, TitlesOfABatchAreFetchedByAFewThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool gate_open = false;
  auto router = std::make_shared<httpx::Router>();
  router->GET("/page/:n", [&](httpx::Request& req, httpx::ResponseWriter& w) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++in_flight);
      // The first requests wait until every task is queued, so they pile
      // up if each task had its own thread.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate_open; });
      --in_flight;
    }
    w.WriteHeader(200);
    (void)w.Write("<title>Page " + std::string(req.Param("n")) + "</title>");
  });
  httpx::testing::TestServer pages(router);
  constexpr int kTasks = 40;
  std::vector<model::DownloadTask> batch;
  for (int i = 0; i < kTasks; ++i) batch.push_back({.URL = pages.url("/page/" + std::to_string(i)), .Status = "ready"});
  DownloadTaskService::AddManyResult out;
  ASSERT_TRUE(svc_->AddDownloadTasks(batch, out));
  ASSERT_EQ(out.created, kTasks);
  const std::string deleted = batch.back().ID;
  ASSERT_TRUE(tasks_->Delete(deleted));
  {
    std::lock_guard lock(mu);
    gate_open = true;
  }
  cv.notify_all();

  std::set<std::string> named;
  for (int wait = 0; wait < 400 && named.size() < kTasks - 1; ++wait) {
    named.clear();
    for (int i = 0; i < kTasks - 1; ++i) {
      if (Read(batch[i].ID).Name == "Page " + std::to_string(i)) named.insert(batch[i].ID);
    }
    if (named.size() < kTasks - 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(named.size(), size_t{kTasks - 1});
  {
    std::lock_guard lock(mu);
    EXPECT_LE(most, 8);
    EXPECT_GE(most, 1);
  }
  svc_.reset();  // every filler has ended
  std::string stored;
  ASSERT_TRUE(db_->Handle().Query("SELECT name FROM download_tasks WHERE id = ?", {deleted}, [&](const dbx::Row& row) {
    stored = row.Text(0);
    return base::Ok();
  }));
  EXPECT_EQ(stored, batch.back().Name) << "a deleted task is left alone";
}

// A task added without a name is named after what its URL holds: a page's
// title only when the page answered 2xx, else the file name the answer
// announces or the one in the URL; "untitled-" only when there is none.
TEST_F(TaskServiceTest, UnnamedTasksAreNamedAfterTheirFile) {
  auto router = std::make_shared<httpx::Router>();
  auto answer = [](int status, std::string type, std::string disposition, std::string body) {
    return [=](httpx::Request&, httpx::ResponseWriter& w) {
      if (!type.empty()) w.Header().Set("Content-Type", type);
      if (!disposition.empty()) w.Header().Set("Content-Disposition", disposition);
      w.WriteHeader(status);
      (void)w.Write(body);
    };
  };
  router->GET("/media/:file", answer(200, "video/mp4", "", std::string(4096, '\0')));
  router->GET("/get", answer(200, "application/octet-stream", "attachment; filename=\"Holiday Video.mkv\"", "x"));
  router->GET("/folders", answer(200, "video/mp4", "attachment; filename=\"../../etc/passwd.mp4\"", "x"));
  router->GET("/gone/missing.mp4", answer(404, "text/html", "", "<title>404 Not Found</title>"));
  router->GET("/watch/page", answer(200, "text/html; charset=utf-8", "", "<title> A Page </title>"));
  router->GET("/", answer(500, "text/html", "", "<title>Server Error</title>"));
  httpx::testing::TestServer origin(router);
  struct Case {
    const char* path;
    const char* first;  // at once, from the URL ("": untitled)
    const char* guess;  // what asking the URL gives ("": keep the first)
  };
  const Case cases[] = {
      {"/media/clip.mp4", "clip", ""},
      {"/media/My%20Trip.final.webm", "My Trip.final", ""},
      {"/get", "get", "Holiday Video"},
      {"/folders", "folders", "passwd"},
      {"/gone/missing.mp4", "missing", ""},  // never "404 Not Found"
      {"/watch/page", "page", "A Page"},
      {"/", "", ""},
  };
  for (const auto& c : cases) {
    auto guess = GuessTaskName(origin.url(c.path), nullptr);
    ASSERT_TRUE(guess) << c.path << ": " << guess.error().Message();
    EXPECT_EQ(*guess, c.guess) << c.path;

    model::DownloadTask t{.URL = origin.url(c.path), .Status = "ready"};
    ASSERT_TRUE(svc_->AddDownloadTask(t)) << c.path;
    if (*c.first) {
      EXPECT_EQ(t.Name, c.first) << c.path;
    } else {
      EXPECT_TRUE(t.Name.starts_with("untitled-")) << c.path << ": " << t.Name;
    }
    if (*c.guess) {
      EXPECT_EQ(SettledName(t.ID, t.Name), c.guess) << c.path;
    }
  }
}

TEST_F(TaskServiceTest, NamesThatClimbOutOfTheFolderAreRefused) {
  for (const char* name : {"../../../../tmp/x", "a/b", "..", "a\\b", "a\rb", "x\ny"}) {
    model::DownloadTask t{.Name = name, .URL = "http://a/climb", .Status = "ready"};
    auto added = svc_->AddDownloadTask(t);
    ASSERT_FALSE(added) << name;
    EXPECT_TRUE(base::Is(added.error(), model::ErrDownloadName())) << added.error().Message();

    std::vector<model::DownloadTask> batch = {{.Name = "fine", .URL = "http://a/b1", .Status = "ready"},
                                              {.Name = name, .URL = "http://a/b2", .Status = "ready"}};
    DownloadTaskService::AddManyResult out;
    auto many = svc_->AddDownloadTasks(batch, out);
    ASSERT_FALSE(many) << name;
    EXPECT_TRUE(base::Is(many.error(), model::ErrDownloadName()));
    EXPECT_EQ(out.created, 0);
  }
  // Nothing was stored by the refused requests.
  auto none = tasks_->FindByName("fine");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), repository::ErrRecordNotFound()));

  auto kept = Stored("http://a/kept", "ready", "kept");
  model::DownloadTask edit = kept;
  edit.Name = "../outside";
  auto edited = svc_->EditDownloadTask(edit);
  ASSERT_FALSE(edited);
  EXPECT_TRUE(base::Is(edited.error(), model::ErrDownloadName()));
  EXPECT_EQ(Read(kept.ID).Name, "kept");
}

TEST_F(TaskServiceTest, PageTitlesBecomePlainFileNames) {
  TitleServer pages;
  model::DownloadTask t{.URL = pages.url("/climb"), .Status = "ready"};
  ASSERT_TRUE(svc_->AddDownloadTask(t));
  std::string name = SettledName(t.ID, t.Name);
  EXPECT_EQ(name, "_.._.._.._tmp_evil_name");
  EXPECT_TRUE(model::NormalizeDownloadName(name));
}

TEST_F(TaskServiceTest, DestroyingTheServiceEndsItsTitleFillers) {
  auto router = std::make_shared<httpx::Router>();
  router->GET("/slow", [](httpx::Request& req, httpx::ResponseWriter& w) {
    // Answers only once the client has gone (or after a long while).
    for (int i = 0; i < 300 && !req.Context()->IsDone(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.WriteHeader(200);
    (void)w.Write("<title>Late</title>");
  });
  httpx::testing::TestServer slow(router);
  model::DownloadTask t{.URL = slow.url("/slow"), .Status = "ready"};
  ASSERT_TRUE(svc_->AddDownloadTask(t));
  svc_.reset();
  EXPECT_EQ(Read(t.ID).Name, t.Name);
}

TEST_F(TaskServiceTest, AddManyCountsDuplicatesAndStoresTheRest) {
  auto active = Stored("http://a/1", "ready", "Active");
  std::vector<model::DownloadTask> batch = {{.URL = "http://a/1", .Status = "ready"},
                                            {.Name = "B", .URL = "http://a/2", .Status = "ready"}};
  DownloadTaskService::AddManyResult out;
  ASSERT_TRUE(svc_->AddDownloadTasks(batch, out));
  EXPECT_EQ(out.duplicated, 1);
  EXPECT_EQ(out.created, 1);
  EXPECT_EQ(batch[0].ID, active.ID);
  EXPECT_EQ(Read(batch[1].ID).Name, "B");
}

// A batch works its names out together: a name held by a stored task, or
// by an earlier task of the same batch, gets "-" and an identifier, so no
// two tasks end up writing one output file. A URL repeated within the batch
// is not a duplicate (only stored tasks are), and a batch that cannot be
// stored leaves nothing behind.
TEST_F(TaskServiceTest, AddManyNamesAreUniqueAcrossTheBatch) {
  Stored("http://a/old", "success", "Show");
  std::vector<model::DownloadTask> batch = {{.Name = "Show", .URL = "http://a/1", .Status = "ready"},
                                            {.Name = "Fresh", .URL = "http://a/2", .Status = "ready"},
                                            {.Name = " Fresh ", .URL = "http://a/2", .Status = "ready"},
                                            {.Name = "Other", .URL = "http://a/3", .Status = "ready"}};
  DownloadTaskService::AddManyResult out;
  ASSERT_TRUE(svc_->AddDownloadTasks(batch, out));
  EXPECT_EQ(out.duplicated, 0);
  EXPECT_EQ(out.created, 4);
  struct Case {
    size_t index;
    std::string prefix;
    size_t suffix;  // length of the appended identifier with its "-"
  };
  for (const Case& c : {Case{0, "Show", 11}, Case{1, "Fresh", 0}, Case{2, "Fresh", 11}, Case{3, "Other", 0}}) {
    const std::string stored = Read(batch[c.index].ID).Name;
    EXPECT_TRUE(stored.starts_with(c.prefix)) << stored;
    EXPECT_EQ(stored.size(), c.prefix.size() + c.suffix) << stored;
    EXPECT_EQ(stored, batch[c.index].Name);
  }

  // The last task reuses the first one's id: the whole batch is refused.
  std::vector<model::DownloadTask> clash = {{.Name = "N1", .URL = "http://b/1", .Status = "ready"},
                                            {.ID = batch[1].ID, .Name = "N2", .URL = "http://b/2", .Status = "ready"}};
  EXPECT_FALSE(svc_->AddDownloadTasks(clash, out));
  EXPECT_EQ(out.created, 0);
  EXPECT_FALSE(tasks_->FindByName("N1")) << "the batch was rolled back";
}

TEST_F(TaskServiceTest, StartChoosesThePluginTypeByRule) {
  InstallPlugin("aria2");
  InstallPlugin("bbdown", {"bilibili.com"});
  auto plain = Stored("http://files/a.zip", "ready");
  auto video = Stored("https://www.bilibili.com/video/1", "failed");
  ASSERT_TRUE(tasks_->Update(video.ID, model::DownloadTask{.Folder = "f", .Headers = "Referer: r\nRange: bytes=1-"}));

  ASSERT_TRUE(svc_->StartDownload(plain.ID));
  ASSERT_TRUE(svc_->StartDownload(video.ID));
  ASSERT_EQ(fake_.started.size(), 2u);
  EXPECT_EQ(fake_.started[0].Type, "aria2");
  EXPECT_EQ(fake_.started[1].Type, "bbdown");
  EXPECT_EQ(fake_.started[1].Folder, "f");
  EXPECT_EQ(fake_.started[1].Headers, (std::vector<std::string>{"Referer: r"}));
  EXPECT_EQ(Read(video.ID).Status, "waiting");
  EXPECT_EQ(Read(video.ID).Type, "");

  // Already queued or running: left alone.
  fake_.runtime[plain.ID] = model::TaskInfo{.ID = plain.ID, .Status = "downloading"};
  ASSERT_TRUE(svc_->StartDownload(plain.ID));
  EXPECT_EQ(fake_.started.size(), 2u);

  // Refused by the scheduler: failed.
  fake_.runtime.clear();
  fake_.start_error = base::Error::New("queue closed");
  auto st = svc_->StartDownload(plain.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "queue closed");
  EXPECT_EQ(Read(plain.ID).Status, "failed");
}

TEST_F(TaskServiceTest, StartFailures) {
  auto t = Stored("http://files/a.zip", "ready");
  auto st = svc_->StartDownload(t.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported download type: aria2");
  EXPECT_TRUE(base::Is(st.error(), downloader::ErrUnsupportedType()));
  EXPECT_EQ(Read(t.ID).Status, "ready");

  st = svc_->StartDownload("missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "task not found: missing");
  EXPECT_TRUE(base::Is(st.error(), downloader::ErrTaskNotFound()));

  st = svc_->BatchStartDownload({t.ID, "missing"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start some tasks: task " + t.ID +
                                      ": unsupported download type: aria2; task missing: task not found: missing");
  EXPECT_TRUE(fake_.started.empty());
}

TEST_F(TaskServiceTest, EventsSetTheStoredStatus) {
  auto t = Stored("http://x", "waiting");
  struct Case {
    event::Topic<model::TaskID> topic;
    const char* status;
  };
  for (const Case& c : {Case{model::kTopicTaskStart, "downloading"}, Case{model::kTopicTaskStopped, "stopped"}}) {
    fake_.bus.Publish(c.topic, model::TaskID(t.ID));
    EXPECT_EQ(Read(t.ID).Status, c.status) << c.topic.name;
  }
  fake_.bus.Publish(model::kTopicTaskFailed, model::TaskFailedPayload{t.ID, base::Error::New("x")});
  EXPECT_EQ(Read(t.ID).Status, "failed");
}

TEST_F(TaskServiceTest, SuccessFindsAndRegistersTheOutput) {
  // The reported path, when it exists.
  auto reported = Stored("http://x/1", "downloading", "rep");
  std::string path = local_ + "/elsewhere.bin";
  testing::WriteFileBytes(path, "1");
  fake_.bus.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{reported.ID, path, ""});
  EXPECT_EQ(Read(reported.ID).FilePath, path);
  EXPECT_EQ(Read(reported.ID).Status, "success");
  auto asset = assets_->FindByPath(path);
  ASSERT_TRUE(asset);

  // A missing reported path falls back to the glob on the output name.
  auto globbed = Stored("http://x/2", "downloading", "stored-name");
  ASSERT_TRUE(tasks_->Update(globbed.ID, model::DownloadTask{.Folder = "sub"}));
  fs::create_directories(local_ + "/sub");
  testing::WriteFileBytes(local_ + "/sub/Out [1].part", "1");
  testing::WriteFileBytes(local_ + "/sub/Out [1].mp4", "1");
  fake_.bus.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{globbed.ID, local_ + "/gone.mp4", " Out [1] "});
  // The name's bracket keeps its pattern meaning: "[1]" matches "1" only.
  EXPECT_EQ(Read(globbed.ID).FilePath, "");
  testing::WriteFileBytes(local_ + "/sub/Out 1.mkv", "1");
  fake_.bus.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{globbed.ID, "", "Out [1]"});
  EXPECT_EQ(Read(globbed.ID).FilePath, local_ + "/sub/Out 1.mkv");

  // Nothing on disk: the log inference, else success without a path.
  auto logged = Stored("http://x/3", "downloading", "bb");
  fs::create_directories(local_ + "/T");
  testing::WriteFileBytes(local_ + "/T/[P2]E.mp4", "1");
  fake_.logs[logged.ID] = {"视频标题: T", "P2: [a] [E] [b]", "开始解析P2:"};
  fake_.bus.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{logged.ID, "", ""});
  EXPECT_EQ(Read(logged.ID).FilePath, local_ + "/T/[P2]E.mp4");

  auto none = Stored("http://x/4", "downloading", "nothing");
  fake_.bus.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{none.ID, "", ""});
  EXPECT_EQ(Read(none.ID).Status, "success");
  EXPECT_EQ(Read(none.ID).FilePath, "");
}

// A file that lay in the folder before the task (the user's, of the same
// name) is never taken for its output: neither as the path a downloader
// reports nor as a match of the name, nor by the list's backfill.
TEST_F(TaskServiceTest, SuccessNeverTakesAFileFromBeforeTheTask) {
  testing::WriteFileBytes(local_ + "/mine.mp4", "the user's");
  testing::WriteFileBytes(local_ + "/mine.docx", "the user's");
  WaitPastChange(local_ + "/mine.docx");
  auto reported = Stored("http://x/1", "downloading", "mine");
  fake_.bus.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{reported.ID, local_ + "/mine.mp4", ""});
  EXPECT_EQ(Read(reported.ID).Status, "success");
  EXPECT_EQ(Read(reported.ID).FilePath, "");
  EXPECT_FALSE(assets_->FindByPath(local_ + "/mine.mp4"));

  auto page = svc_->GetDownloadTasks({.Page = 1, .PageSize = 10});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->List.size(), 1u);
  EXPECT_FALSE(page->List[0].Exists);
  EXPECT_EQ(page->List[0].File, "");
  EXPECT_EQ(Read(reported.ID).FilePath, "");

  // What the run then writes is its output.
  testing::WriteFileBytes(local_ + "/mine.webm", "the run's");
  fake_.bus.Publish(model::kTopicTaskSuccess, model::TaskSuccessPayload{reported.ID, "", ""});
  EXPECT_EQ(Read(reported.ID).FilePath, local_ + "/mine.webm");
  EXPECT_EQ(testing::ReadFileBytes(local_ + "/mine.mp4"), "the user's");
}

TEST_F(TaskServiceTest, ListBackfillsMovedFilesAndAssets) {
  auto moved = Stored("http://x/1", "success", "clip");
  ASSERT_TRUE(tasks_->UpdateStatusAndFilePath(moved.ID, "success", local_ + "/gone.mp4"));
  testing::WriteFileBytes(local_ + "/clip.webm", "1");
  auto waiting = Stored("http://x/2", "ready", "pending");

  auto page = svc_->GetDownloadTasks({.Page = 1, .PageSize = 10});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->List.size(), 2u);
  std::map<std::string, DownloadTaskWithFile> by_id;
  for (const auto& item : page->List) by_id[item.Task.ID] = item;
  const auto& m = by_id[moved.ID];
  EXPECT_TRUE(m.Exists);
  EXPECT_EQ(m.File, local_ + "/clip.webm");
  EXPECT_EQ(m.Task.FilePath, local_ + "/gone.mp4");
  EXPECT_NE(m.AssetID, "");
  EXPECT_EQ(Read(moved.ID).FilePath, local_ + "/clip.webm");
  const auto& w = by_id[waiting.ID];
  EXPECT_FALSE(w.Exists);
  EXPECT_EQ(w.File, "");
  auto j = ToJson(w);
  EXPECT_EQ(j["type"], "");
  EXPECT_EQ(j["exist"], false);
  EXPECT_FALSE(j.contains("file"));
  EXPECT_FALSE(j.contains("assetId"));
}

// The list looks for the files of finished tasks on every request. Its log
// lines about that search are written once per task and state of the
// task's folder, so list traffic cannot push the engine's history out of
// the log; a change in the folder is logged again.
TEST_F(TaskServiceTest, ListLogsEachOutputSearchOncePerFolderState) {
  const std::string log_dir = tmp_.Join("engine-logs");
  logger::Config log_cfg = logger::DefaultConfig();
  log_cfg.LogDir = log_dir;
  log_cfg.Console = false;
  ASSERT_TRUE(logger::Init(log_cfg));
  auto searches = [&] {
    logger::Sync();
    std::string all;
    for (const auto& e : fs::directory_iterator(log_dir)) all += testing::ReadFileBytes(e.path().string());
    size_t n = 0;
    for (size_t at = all.find("download output fallback glob"); at != std::string::npos;
         at = all.find("download output fallback glob", at + 1)) {
      ++n;
    }
    return n;
  };
  constexpr int kTasks = 30;
  for (int i = 0; i < kTasks; ++i) Stored("http://x/" + std::to_string(i), i % 3 ? "success" : "failed");
  auto elsewhere = Stored("http://x/other", "success", "other");
  ASSERT_TRUE(tasks_->Update(elsewhere.ID, model::DownloadTask{.Folder = "sub"}));
  fs::create_directories(local_ + "/sub");

  auto list = [&] {
    auto page = svc_->GetDownloadTasks({.Page = 1, .PageSize = 100});
    EXPECT_TRUE(page);
    return page ? page->List : std::vector<DownloadTaskWithFile>{};
  };
  for (int round = 0; round < 5; ++round) EXPECT_EQ(list().size(), size_t{kTasks + 1});
  EXPECT_EQ(searches(), size_t{kTasks + 1}) << "one search line per task over five lists";

  // A file lands in the top folder: its tasks are searched and logged again
  // (once), the task in the sub-folder is not.
  testing::WriteFileBytes(local_ + "/n-2.mp4", "media");
  for (int round = 0; round < 3; ++round) list();
  EXPECT_EQ(searches(), size_t{2 * kTasks + 1});
  bool found = false;
  for (const auto& item : list()) found = found || (item.Task.Name == "n-2" && item.File == local_ + "/n-2.mp4");
  EXPECT_TRUE(found);
  logger::Sync();
}

TEST_F(TaskServiceTest, ResetMarksCutOffTasksFailed) {
  auto a = Stored("http://x/1", "waiting");
  auto b = Stored("http://x/2", "downloading");
  auto c = Stored("http://x/3", "ready");
  logger::TaskManager logs = logger::NewTaskManager(tmp_.Join("tasks"));
  ASSERT_TRUE(logs.Append(b.ID, "[#1 2.0MiB/8.0MiB(25%)]"));
  svc_->SetTaskLogs(logs);
  ASSERT_TRUE(svc_->ResetInterruptedTasks());
  EXPECT_EQ(Read(a.ID).Status, "failed");
  EXPECT_EQ(Read(b.ID).Status, "failed");
  EXPECT_EQ(Read(c.ID).Status, "ready");
  // The log of a cut-off task ends saying why; others are untouched.
  const std::string why = "Task failed: the engine stopped while the task was ";
  EXPECT_EQ(logs.Read(a.ID).value_or(""), why + "waiting; start it again to continue\n");
  EXPECT_EQ(logs.Read(b.ID).value_or(""),
            "[#1 2.0MiB/8.0MiB(25%)]\n" + why + "downloading; start it again to continue\n");
  EXPECT_FALSE(logs.Read(c.ID));
}

TEST_F(TaskServiceTest, LogOfAMissingTask) {
  auto st = svc_->GetDownloadLog("nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "task not found");
  EXPECT_TRUE(base::Is(st.error(), downloader::ErrTaskNotFound()));
  auto t = Stored("http://x", "ready");
  fake_.logs[t.ID] = {"a", "b"};
  auto lines = svc_->GetDownloadLog(t.ID);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b"}));
}

// Deleting with files: the output and the download's leftovers go, named
// literally; links, folders and other names stay; a running task is stopped
// first; a task whose file cannot go is kept and the batch goes on.
TEST_F(TaskServiceTest, DeleteWithFilesRemovesOnlyTheTasksOwnFiles) {
  fs::create_directories(local_ + "/sub");
  std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  testing::WriteFileBytes(outside + "/secret.mp4", "keep");

  // Finished, with its recorded file and aria2's control file beside it.
  auto done = Stored("http://x/1", "success", "movie");
  ASSERT_TRUE(tasks_->UpdateStatusAndFilePath(done.ID, "success", local_ + "/movie.mp4"));
  for (const char* f : {"movie.mp4", "movie.mp4.aria2", "movie.v2.mp4", "movie2.mp4"}) {
    testing::WriteFileBytes(local_ + "/" + f, "1");
  }
  fs::create_directories(local_ + "/movie.d");
  // Running, in a folder, with pattern characters in its name: yt-dlp's
  // partial files and fragments of that name go, the pattern's other
  // matches stay.
  auto running = Stored("http://x/2", "downloading", "clip [1]*");
  ASSERT_TRUE(tasks_->Update(running.ID, model::DownloadTask{.Folder = "sub"}));
  fake_.runtime[running.ID] = model::TaskInfo{.ID = running.ID, .Status = "downloading"};
  for (const char* f :
       {"clip [1]*.mp4.part", "clip [1]*.f137.mp4.part", "clip [1]*.mp4.part-Frag3", "clip 1x.mp4", "clip [1]*.ytdl"}) {
    testing::WriteFileBytes(local_ + "/sub/" + f, "1");
  }
  // Its "file" is a link to a file outside: neither is touched, the task
  // stays.
  auto linked = Stored("http://x/3", "success", "link");
  fs::create_symlink(outside + "/secret.mp4", local_ + "/link.mp4");
  // Its recorded file lies outside the download folder.
  auto away = Stored("http://x/4", "success", "away");
  ASSERT_TRUE(tasks_->UpdateStatusAndFilePath(away.ID, "success", outside + "/secret.mp4"));
  // Nothing on disk at all.
  auto empty = Stored("http://x/5", "stopped", "never");
  ASSERT_TRUE(tasks_->UpdateStatusAndFilePath(empty.ID, "stopped", local_ + "/never.mp4"));

  auto out = svc_->DeleteDownloadTasksWithFiles({done.ID, linked.ID, running.ID, away.ID, empty.ID, "unknown"});

  std::set<std::string> removed(out.removed.begin(), out.removed.end());
  EXPECT_EQ(removed, (std::set<std::string>{local_ + "/movie.mp4", local_ + "/movie.mp4.aria2",
                                            local_ + "/sub/clip [1]*.mp4.part", local_ + "/sub/clip [1]*.f137.mp4.part",
                                            local_ + "/sub/clip [1]*.mp4.part-Frag3", local_ + "/sub/clip [1]*.ytdl"}));
  for (const char* kept : {"movie.v2.mp4", "movie2.mp4", "sub/clip 1x.mp4"}) {
    EXPECT_TRUE(fs::exists(local_ + "/" + kept)) << kept;
  }
  EXPECT_TRUE(fs::is_directory(local_ + "/movie.d"));
  EXPECT_TRUE(fs::is_symlink(local_ + "/link.mp4"));
  EXPECT_TRUE(fs::exists(outside + "/secret.mp4"));
  EXPECT_EQ(fake_.stops, (std::vector<std::string>{running.ID}));

  std::map<std::string, std::string> failed(out.failed.begin(), out.failed.end());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[linked.ID].find("is a symbolic link"), std::string::npos) << failed[linked.ID];
  EXPECT_NE(failed[away.ID].find("outside the download folder"), std::string::npos) << failed[away.ID];
  for (const auto& id : {done.ID, running.ID, empty.ID}) {
    auto t = tasks_->FindByID(id);
    ASSERT_FALSE(t) << "deleted: " << id;
    EXPECT_TRUE(base::Is(t.error(), repository::ErrRecordNotFound()));
  }
  for (const auto& id : {linked.ID, away.ID}) EXPECT_EQ(Read(id).ID, id);
}

// A task folder the user linked to another disk is where the task wrote:
// its own files there go like anywhere else, the user's older ones stay. A
// folder that climbs out of the download folder is not entered.
TEST_F(TaskServiceTest, DeleteWithFilesTreatsALinkedFolderAsTheTasks) {
  std::string outside = tmp_.Join("elsewhere");
  fs::create_directories(outside);
  testing::WriteFileBytes(outside + "/show.mp4", "keep");
  WaitPastChange(outside + "/show.mp4");
  fs::create_directory_symlink(outside, local_ + "/linked");
  auto t = Stored("http://x/1", "success", "show");
  ASSERT_TRUE(tasks_->Update(t.ID, model::DownloadTask{.Folder = "linked"}));
  auto recorded = Stored("http://x/3", "success", "episode");
  ASSERT_TRUE(tasks_->Update(recorded.ID, model::DownloadTask{.Folder = "linked"}));
  testing::WriteFileBytes(outside + "/episode.mp4", "written by the run");
  testing::WriteFileBytes(outside + "/episode.mp4.aria2", "written by the run");
  ASSERT_TRUE(tasks_->UpdateStatusAndFilePath(recorded.ID, "success", local_ + "/linked/episode.mp4"));
  auto climbing = Stored("http://x/2", "success", "show2");
  ASSERT_TRUE(tasks_->Update(climbing.ID, model::DownloadTask{.Folder = "../elsewhere"}));
  testing::WriteFileBytes(outside + "/show2.mp4", "keep");

  auto out = svc_->DeleteDownloadTasksWithFiles({t.ID, recorded.ID, climbing.ID});
  EXPECT_EQ(std::set<std::string>(out.removed.begin(), out.removed.end()),
            (std::set<std::string>{local_ + "/linked/episode.mp4", local_ + "/linked/episode.mp4.aria2"}));
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.failed[0].first, climbing.ID);
  EXPECT_NE(out.failed[0].second.find("outside the download folder"), std::string::npos) << out.failed[0].second;
  EXPECT_EQ(testing::ReadFileBytes(outside + "/show.mp4"), "keep");
  EXPECT_EQ(testing::ReadFileBytes(outside + "/show2.mp4"), "keep");
  EXPECT_FALSE(tasks_->FindByID(t.ID));
  EXPECT_FALSE(tasks_->FindByID(recorded.ID));
  EXPECT_EQ(Read(climbing.ID).ID, climbing.ID);
}

}  // namespace
}  // namespace quillon::service
