#include "internal/api/server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base/json.h"
#include "common/httpx/test_support.h"
#include "internal/pkg/event/bus.h"
#include "internal/model/task_event.h"
#include "internal/logger/task_manager.h"
#include "internal/service/favorite_service.h"
#include "internal/service/plugin_service.h"

namespace quillon::server {
namespace {

using httpx::testing::RawClient;
using httpx::testing::RawResponse;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quillon-api-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A running engine server on 127.0.0.1 with its own configuration file.
class Engine {
 public:
  Engine(std::string mode, std::string key, std::string config_path,
         const std::function<void(Server&)>& before_serving = nullptr,
         const std::function<void(config::Settings&)>& configure = nullptr)
      : cfg(Values(std::move(mode), std::move(key), std::move(config_path), configure)) {
    Deps deps;
    deps.cfg = &cfg;
    deps.resize_queue = [this](int n) {
      std::lock_guard lock(mu);
      resizes.push_back(n);
    };
    deps.mcp = [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "mcp"); };
    deps.access_log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      access.emplace_back(line);
    };
    deps.crash_log = [](std::string_view) {};
    server = NewServer(std::move(deps));
    if (before_serving) before_serving(*server);
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Engine() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    (void)server->Shutdown(ctx);
    serving.join();
    cancel();
  }

  RawResponse Send(const std::string& method, const std::string& path, const std::string& headers = "",
                   const std::string& body = "") {
    RawClient c(server->Addr());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + server->Addr() + "\r\n" + headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(req + "\r\n" + body);
    return c.Read(std::chrono::seconds(20), method == "HEAD");
  }
  std::vector<int> Resizes() {
    std::lock_guard lock(mu);
    return resizes;
  }

  static config::Settings Values(std::string mode, std::string key, std::string config_path,
                                 const std::function<void(config::Settings&)>& configure) {
    config::Settings s;
    s.Mode = std::move(mode);
    s.ConfigPath = std::move(config_path);
    s.ApiKey = std::move(key);
    if (configure) configure(s);
    return s;
  }

  config::AppConfig cfg;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::mutex mu;
  std::vector<int> resizes;
  std::vector<std::string> access;
};

const std::string kDenied = R"({"code":"10010","message":"Sign in failed","data":null})";
const std::string kBadParams = R"({"code":"10005","message":"Invalid request parameters","data":null})";
const std::string kAlreadySet =
    R"({"code":"device_already_initialized","message":"设备密码已经设置，请使用原密码登录","data":null})";

TEST(AuthAndConfig, EdgeCases) {
  struct Case {
    Case(std::string n, std::string m, std::string k, std::string me, std::string p, std::string h, std::string b,
         int s, std::string a, std::string after = "<same>")
        : name(n), mode(m), key(k), method(me), path(p), headers(h), body(b), status(s), answer(a), key_after(after) {}
    std::string name;
    std::string mode;
    std::string key;  // configured before the request
    std::string method, path, headers, body;
    int status;
    std::string answer;  // the exact body, or "~" and a part of it
    std::string key_after;
  } cases[] = {
      {"server mode without a key refuses healthy", "server", "", "GET", "/api/v1/healthy", "", "", 200, kDenied},
      {"is-setup is open", "server", "", "POST", "/api/v1/auth/is-setup", "", "", 200,
       R"({"code":"0","message":"","data":{"setuped":false}})"},
      {"is-setup with a key", "server", "k1", "POST", "/api/v1/auth/is-setup", "", "", 200,
       R"({"code":"0","message":"","data":{"setuped":true}})"},
      {"setup with 256 bytes", "server", "", "POST", "/api/v1/auth/setup-auth", "",
       R"({"apiKey":")" + std::string(256, 'k') + R"("})", 200, R"({"code":"0","message":"","data":true})",
       std::string(256, 'k')},
      {"setup with 257 bytes", "server", "", "POST", "/api/v1/auth/setup-auth", "",
       R"({"apiKey":")" + std::string(257, 'k') + R"("})", 200, kBadParams, ""},
      {"setup with an empty key", "server", "", "POST", "/api/v1/auth/setup-auth", "", R"({"apiKey":""})", 200,
       kBadParams},
      {"setup with no JSON", "electron", "", "POST", "/api/v1/auth/setup-auth", "", "apiKey=x", 200, kBadParams},
      {"setup when a key is set", "server", "k1", "POST", "/api/v1/auth/setup-auth", "", R"({"apiKey":"other"})", 409,
       kAlreadySet},
      {"key in a lower-case header", "server", "k1", "GET", "/api/v1/healthy", "x-auth-apikey: k1\r\n", "", 200,
       R"({"code":"0","message":"","data":"OK"})"},
      {"wrong key", "server", "k1", "GET", "/api/v1/healthy", "X-AUTH-APIKEY: k2\r\n", "", 200, kDenied},
      {"empty key header", "server", "k1", "GET", "/api/v1/healthy", "X-AUTH-APIKEY:\r\n", "", 200, kDenied},
      {"prefix of the key", "server", "k1x", "GET", "/api/v1/healthy", "X-AUTH-APIKEY: k1\r\n", "", 200, kDenied},
      {"electron needs no key", "electron", "k1", "GET", "/api/v1/healthy", "", "", 200,
       R"({"code":"0","message":"","data":"OK"})"},
      {"config/get refused without the key", "server", "k1", "POST", "/api/v1/config/get", "", "", 200, kDenied},
      {"signin with the right key", "electron", "k1", "POST", "/api/v1/auth/signin", "", R"({"apiKey":"k1"})", 200,
       R"({"code":"0","message":"","data":true})"},
      {"signin with a wrong key", "electron", "k1", "POST", "/api/v1/auth/signin", "", R"({"APIKEY":"k2"})", 200,
       kDenied},
      {"signin in server mode is open", "server", "k1", "POST", "/api/v1/auth/signin", "", R"({"apiKey":"k1"})", 200,
       R"({"code":"0","message":"","data":true})"},
      {"signin without JSON", "server", "k1", "POST", "/api/v1/auth/signin", "", "{", 200, kBadParams},
      {"config/get", "electron", "k1", "POST", "/api/v1/config/get", "", "", 200,
       R"(~"apiKey":"k1","mcpEnabled":false,"mode":"electron"})"},
      {"config/set with an array", "electron", "", "POST", "/api/v1/config/set", "", "[1]", 200,
       R"({"code":"10002","message":"Bad request","data":null})"},
      {"config/set with no JSON", "electron", "", "POST", "/api/v1/config/set", "", "maxRunner=3", 200,
       R"({"code":"10002","message":"Bad request","data":null})"},
      {"config/set keeps mode and key", "electron", "k1", "POST", "/api/v1/config/set", "",
       R"({"mode":"server","apiKey":"k9"})", 200, R"({"code":"0","message":"","data":null})"},
      {"unknown path below /api/v1 is the router's 404", "server", "", "GET", "/api/v1/nothing", "", "", 404,
       "404 page not found"},
      {"/mcp needs no API key", "server", "k1", "POST", "/mcp", "", "{}", 200, "mcp"},
      {"HEAD of a GET route is not a route", "electron", "", "HEAD", "/api/v1/healthy", "", "", 404, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Engine e(c.mode, c.key, dir / "config.json");
    auto resp = e.Send(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(resp.status, c.status) << c.name;
    if (c.answer.starts_with("~")) {
      EXPECT_NE(resp.body.find(c.answer.substr(1)), std::string::npos) << c.name << ": " << resp.body;
    } else {
      EXPECT_EQ(resp.body, c.answer) << c.name;
    }
    std::string want_key = c.key_after == "<same>" ? c.key : c.key_after;
    EXPECT_EQ(e.cfg.GetApiKey(), want_key) << c.name;
  }
}

TEST(AuthAndConfig, SetupSavesTheKeyAndASecondSetupIsRefused) {
  TempDir dir;
  Engine e("server", "", dir / "config.json");
  EXPECT_EQ(e.Send("POST", "/api/v1/auth/setup-auth", "", R"({"apiKey":"first"})").body,
            R"({"code":"0","message":"","data":true})");
  EXPECT_NE(ReadFile(dir / "config.json").find("\"apiKey\": \"first\""), std::string::npos)
      << ReadFile(dir / "config.json");
  auto again = e.Send("POST", "/api/v1/auth/setup-auth", "", R"({"apiKey":"second"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, kAlreadySet);
  EXPECT_EQ(e.Send("GET", "/api/v1/healthy", "X-AUTH-APIKEY: first\r\n").body,
            R"({"code":"0","message":"","data":"OK"})");
}

TEST(AuthAndConfig, ConcurrentSetupsLetExactlyOneWin) {
  TempDir dir;
  Engine e("server", "", dir / "config.json");
  std::vector<std::thread> threads;
  std::mutex mu;
  int won = 0, refused = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = e.Send("POST", "/api/v1/auth/setup-auth", "", R"({"apiKey":"key)" + std::to_string(i) + R"("})");
      std::lock_guard lock(mu);
      if (r.status == 200) ++won;
      if (r.status == 409) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 7);
}

TEST(AuthAndConfig, SaveFailuresAnswer10017) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  Engine e("electron", "", dir / "file/config.json");
  EXPECT_EQ(e.Send("POST", "/api/v1/auth/setup-auth", "", R"({"apiKey":"k"})").body,
            R"({"code":"10017","message":"Failed to save configuration","data":null})");
  EXPECT_EQ(e.cfg.GetApiKey(), "");  // the key is taken back
  EXPECT_EQ(e.Send("POST", "/api/v1/config/set", "", R"({"proxy":"p"})").body,
            R"({"code":"10017","message":"Failed to save configuration","data":null})");
}

TEST(AuthAndConfig, MaxRunnerResizesTheQueue) {
  struct Case {
    const char* body;
    int stored;
    std::vector<int> resizes;
  } cases[] = {
      {R"({"maxRunner":3.9})", 3, {3}},
      {R"({"maxRunner":0})", 0, {}},
      {R"({"maxRunner":"4"})", 2, {}},
      {R"({"maxRunner":1,"maxConversionRunner":7})", 1, {1}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Engine e("electron", "", dir / "config.json");
    EXPECT_EQ(e.Send("POST", "/api/v1/config/set", "", c.body).body, R"({"code":"0","message":"","data":null})");
    EXPECT_EQ(e.cfg.Snapshot().MaxRunner, c.stored) << c.body;
    EXPECT_EQ(e.Resizes(), c.resizes) << c.body;
    auto saved = base::ParseJson(ReadFile(dir / "config.json"));
    ASSERT_TRUE(saved) << c.body;
    EXPECT_EQ((*saved)["maxRunner"], c.stored) << c.body;
  }
}

TEST(AuthAndConfig, EnablingMCPCreatesAndStoresAToken) {
  TempDir dir;
  Engine e("electron", "", dir / "config.json");
  EXPECT_EQ(e.Send("POST", "/api/v1/config/set", "", R"({"mcpEnabled":true})").body,
            R"({"code":"0","message":"","data":null})");
  const std::string token = e.cfg.Snapshot().MCPToken;
  EXPECT_EQ(token.size(), 43u);
  auto saved = base::ParseJson(ReadFile(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["mcpToken"], token);
}

TEST(Middleware, TheTrailingBlankOfAKeyCounts) {
  // On the wire HTTP drops blanks at the end of a header value; a request
  // built in memory keeps them.
  config::Settings values;
  values.Mode = "server";
  values.ApiKey = "k1";
  config::AppConfig cfg(values);
  httpx::Router r;
  r.Use(AuthMiddleware(&cfg));
  r.GET("/api/v1/healthy", [](httpx::Request&, httpx::ResponseWriter& w) { httpx::WriteText(w, 200, "passed"); });
  for (auto [value, want] : {std::pair{"k1 ", kDenied}, std::pair{"k1", std::string("passed")}}) {
    httpx::Request req;
    req.SetMethod("GET");
    ASSERT_TRUE(req.SetTarget("/api/v1/healthy"));
    req.MutableHeader().AddRaw("X-Auth-ApiKey", value);
    httpx::testing::Recorder w;
    r.Serve(req, w);
    EXPECT_EQ(w.body, want) << "[" << value << "]";
  }
}

TEST(Cors, PreflightOnRegisteredAndUnregisteredPaths) {
  TempDir dir;
  // No key: preflights come before the check.
  Engine e("server", "", dir / "config.json", nullptr,
           [](config::Settings& c) { c.AllowedOrigins = {"http://localhost:5173"}; });
  for (const char* path : {"/api/v1/healthy", "/api/v1/config/set", "/api/v1/unknown", "/elsewhere", "/mcp"}) {
    auto resp = e.Send("OPTIONS", path, "Origin: http://localhost:5173\r\nAccess-Control-Request-Method: POST\r\n");
    EXPECT_EQ(resp.status, 204) << path;
    EXPECT_EQ(resp.body, "") << path;
    EXPECT_EQ(resp.headers["access-control-allow-origin"], "http://localhost:5173");
    EXPECT_EQ(resp.headers["access-control-allow-credentials"], "true");
    EXPECT_EQ(resp.headers["access-control-allow-methods"], "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(resp.headers["access-control-allow-headers"],
              "Origin,Content-Type,Accept,Authorization,X-Auth-Apikey,Accept-Language,Mcp-Protocol-Version,"
              "Mcp-Session-Id");
    EXPECT_EQ(resp.headers["access-control-max-age"], "43200");
  }
  auto cross = e.Send("GET", "/api/v1/healthy", "Origin: http://localhost:5173\r\n");
  EXPECT_EQ(cross.body, kDenied);
  EXPECT_EQ(cross.headers["access-control-expose-headers"], "Content-Length,Mcp-Protocol-Version,Mcp-Session-Id");
  EXPECT_EQ(cross.headers["access-control-allow-origin"], "http://localhost:5173");
  // An origin that is not listed may not read, nor pass a preflight.
  for (const char* method : {"GET", "OPTIONS"}) {
    auto other = e.Send(method, "/api/v1/config/get", "Origin: http://localhost:4000\r\n");
    EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u) << method;
    EXPECT_EQ(other.headers.count("access-control-allow-methods"), 0u) << method;
  }
  // The engine's own origin passes without CORS headers.
  auto same = e.Send("GET", "/api/v1/healthy", "Origin: http://" + e.server->Addr() + "\r\n");
  EXPECT_EQ(same.headers.count("access-control-allow-origin"), 0u);
}

TEST(Middleware, AccessLogAndRecoveryWrapEveryRoute) {
  TempDir dir;
  Engine e("electron", "", dir / "config.json", [](Server& s) {
    s.Engine().GET("/api/v1/test-crash",
                   [](httpx::Request&, httpx::ResponseWriter&) { throw std::runtime_error("boom"); });
  });
  auto crashed = e.Send("GET", "/api/v1/test-crash");
  EXPECT_EQ(crashed.status, 500);
  EXPECT_EQ(crashed.body, "");
  EXPECT_EQ(e.Send("GET", "/api/v1/healthy").status, 200);
  std::lock_guard lock(e.mu);
  ASSERT_EQ(e.access.size(), 2u);
  EXPECT_NE(e.access[0].find("| 500 |"), std::string::npos) << e.access[0];
  EXPECT_NE(e.access[0].find("GET \"/api/v1/test-crash\""), std::string::npos) << e.access[0];
  EXPECT_NE(e.access[1].find("| 200 |"), std::string::npos) << e.access[1];
}

TEST(Paths, CaptureDataDir) {
  struct Case {
    const char* config_path;
    const char* log_dir;
    const char* want;
  } cases[] = {
      {"/a/b/config.json", "./logs", "/a/b/app-capture"},
      {"config.json", "./logs", "app-capture"},
      {"./configs/config.json", "./logs", "configs/app-capture"},
      {"", "./logs", "logs/app-capture"},
      {"", "/var/log/q", "/var/log/q/app-capture"},
  };
  for (const auto& c : cases) {
    config::Settings cfg;
    cfg.ConfigPath = c.config_path;
    cfg.LogDir = c.log_dir;
    EXPECT_EQ(captureDataDir(cfg), c.want) << c.config_path;
  }
}

TEST(Paths, ListenAddressKeepsUnauthenticatedModesOnLoopback) {
  struct Case {
    const char* mode;
    const char* host;
    const char* host_env;
    const char* want;
  } cases[] = {
      {"electron", "0.0.0.0", "", "127.0.0.1:8080"},
      {"electron", "0.0.0.0", "0.0.0.0", "0.0.0.0:8080"},
      {"electron", "192.168.1.5", "192.168.1.5", "192.168.1.5:8080"},
      {"server", "0.0.0.0", "", "0.0.0.0:8080"},
      {"server", "::1", "::1", "[::1]:8080"},
  };
  for (const auto& c : cases) {
    config::Settings cfg;
    cfg.Mode = c.mode;
    cfg.Host = c.host;
    EXPECT_EQ(ListenAddress(cfg, c.host_env), c.want) << c.mode << " " << c.host_env;
  }
}

}  // namespace
}  // namespace quillon::server

namespace quillon::server {
namespace {

// Console lines reach the task log as text, without the colour sequences
// downloaders print in a terminal.
TEST(TaskLog, MessagesAreStoredWithoutColourSequences) {
  TempDir dir;
  event::Bus bus;
  config::AppConfig cfg;
  Deps deps;
  deps.cfg = &cfg;
  deps.bus = &bus;
  deps.task_logs = logger::NewTaskManager(dir / "tasks");
  deps.access_log = [](std::string_view) {};
  auto server = NewServer(std::move(deps));
  bus.Publish(model::kTopicTaskStart, model::TaskID("t1"));
  const std::pair<std::string, std::string> lines[] = {
      {"\x1b[1;32m[#2089b0 2.0MiB/8.0MiB(25%) CN:8 DL:\x1b[0;32m1.2MiB\x1b[0m]",
       "[#2089b0 2.0MiB/8.0MiB(25%) CN:8 DL:1.2MiB]"},
      {"\x1b[31mERROR:\x1b[0m unable to download", "ERROR: unable to download"},
      {"plain line", "plain line"},
  };
  std::string want = "Task started\n";
  for (const auto& [printed, stored] : lines) {
    bus.Publish(model::kTopicTaskMessage, model::MessageEvent{"t1", printed});
    want += stored + "\n";
  }
  EXPECT_EQ(ReadFile(dir / "tasks/t1.log"), want);
}

TEST(RouteTable, FamiliesInTheirPlaces) {
  config::AppConfig cfg;
  // Registration only: no route runs, so the services need no stores.
  service::PluginService plugins(nullptr, nullptr, "/nonexistent");
  service::FavoriteService favorites(nullptr);
  Deps deps;
  deps.cfg = &cfg;
  deps.plugin_service = &plugins;
  deps.favorite_service = &favorites;
  Server server(std::move(deps));
  // The whole table in its order; families whose services were not given
  // are left out, so the registered routes are an ordered subset of it.
  const std::vector<std::string> table = {
      "GET /api/v1/healthy",
      "POST /api/v1/tasks/list",
      "POST /api/v1/tasks/start",
      "POST /api/v1/tasks/stop",
      "POST /api/v1/tasks/resume",
      "POST /api/v1/tasks/create",
      "POST /api/v1/tasks/batchCreate",
      "POST /api/v1/tasks/batchDelete",
      "POST /api/v1/tasks/batchStart",
      "POST /api/v1/tasks/edit",
      "POST /api/v1/tasks/logs",
      "POST /api/v1/tasks/progress",
      "POST /api/v1/tasks/delete",
      "POST /api/v1/tasks/folders",
      "POST /api/v1/tasks/fetchTitle",
      "POST /api/v1/conversions/list",
      "POST /api/v1/conversions/add",
      "POST /api/v1/conversions/delete",
      "POST /api/v1/conversions/start",
      "POST /api/v1/plugins/list",
      "POST /api/v1/plugins/import",
      "POST /api/v1/plugins/delete",
      "POST /api/v1/plugins/setEnabled",
      "POST /api/v1/plugins/updateRules",
      "GET /api/v1/plugins/:id/advancedSettings",
      "POST /api/v1/plugins/updateAdvancedSettings",
      "POST /api/v1/config/get",
      "POST /api/v1/config/set",
      "GET /api/v1/events",
      "POST /api/v1/favorites/list",
      "POST /api/v1/favorites/add",
      "POST /api/v1/favorites/delete",
      "POST /api/v1/media/probe",
      "POST /api/v1/media/playlist",
      "POST /api/v1/media/formats",
      "GET /api/v1/automation/capabilities",
      "POST /api/v1/automation/downloads",
      "POST /api/v1/automation/processes",
      "POST /api/v1/automation/jobs/get",
      "POST /api/v1/automation/jobs/cancel",
      "POST /api/v1/capture/start",
      "POST /api/v1/capture/stop",
      "GET /api/v1/capture/status",
      "POST /api/v1/capture/browser/start",
      "POST /api/v1/capture/browser/stop",
      "GET /api/v1/capture/browser/status",
      "GET /api/v1/capture/sources",
      "POST /api/v1/capture/sources",
      "PATCH /api/v1/capture/sources/:id/meta",
      "DELETE /api/v1/capture/sources",
      "DELETE /api/v1/capture/sources/:id",
      "POST /api/v1/capture/certificate/install",
      "POST /api/v1/auth/setup-auth",
      "POST /api/v1/auth/signin",
      "POST /api/v1/auth/is-setup",
  };
  const std::vector<std::string> given = {
      "GET /api/v1/healthy",          "POST /api/v1/plugins/list",  "POST /api/v1/plugins/updateAdvancedSettings",
      "POST /api/v1/config/set",      "GET /api/v1/events",         "POST /api/v1/favorites/delete",
      "POST /api/v1/auth/setup-auth", "POST /api/v1/auth/is-setup",
  };
  std::vector<std::string> paths;
  bool console = false;
  for (const auto& [method, path] : server.Engine().Routes()) {
    // Routes beyond the table (the capture extras) are not ordered by it.
    std::string route = method + " " + path;
    if (std::find(table.begin(), table.end(), route) != table.end()) paths.push_back(route);
    if (method == "GET" && path == "/") console = true;
  }
  EXPECT_TRUE(console) << "the web console is served at /";
  for (const std::string& g : given) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), g), paths.end()) << g;
  }
  size_t at = 0;
  for (const std::string& route : paths) {
    auto it = std::find(table.begin() + static_cast<std::ptrdiff_t>(at), table.end(), route);
    ASSERT_NE(it, table.end()) << route << " is out of the table's order";
    at = static_cast<size_t>(it - table.begin()) + 1;
  }
}

}  // namespace
}  // namespace quillon::server

namespace quillon::server {
namespace {

TEST(Guard, HostAndCrossSiteRulesComeBeforeEveryRoute) {
  struct Case {
    std::string name, mode, method, path, headers;
    int status;  // 403 refused; 200 reached the route or the MCP door; 404 reached the router
  } cases[] = {
      {"rebound name, electron", "electron", "POST", "/api/v1/config/get", "Host: rebound.example:1\r\n", 403},
      {"rebound name, unknown path", "electron", "GET", "/api/v1/unknown", "Host: rebound.example\r\n", 403},
      {"rebound name, mcp", "electron", "POST", "/mcp", "Host: rebound.example\r\n", 403},
      {"rebound name, preflight", "electron", "OPTIONS", "/api/v1/config/set",
       "Host: rebound.example\r\nOrigin: http://rebound.example\r\n", 403},
      {"listed host", "electron", "POST", "/api/v1/config/get", "Host: quillon.lan:59673\r\n", 200},
      {"HOST listen address", "electron", "POST", "/api/v1/config/get", "Host: 10.1.2.3:59673\r\n", 200},
      {"mode server serves any name", "server", "GET", "/api/v1/auth/is-setup", "Host: nas.example\r\n", 404},
      {"cross-site form, electron", "electron", "POST", "/api/v1/config/set",
       "Host: 127.0.0.1:59673\r\nOrigin: http://127.0.0.1:4000\r\nContent-Type: text/plain\r\n", 403},
      {"cross-site fetch, server", "server", "POST", "/api/v1/auth/setup-auth",
       "Host: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\nOrigin: http://127.0.0.1:4000\r\n", 403},
      {"cross-site mcp", "electron", "POST", "/mcp", "Host: localhost\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"listed origin", "electron", "POST", "/api/v1/config/get",
       "Host: localhost\r\nSec-Fetch-Site: cross-site\r\nOrigin: app://shell\r\n", 200},
      {"own origin", "electron", "POST", "/api/v1/config/get",
       "Host: localhost:59673\r\nOrigin: http://localhost:59673\r\n", 200},
      {"program", "electron", "POST", "/api/v1/config/get", "Host: 127.0.0.1:59673\r\n", 200},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Engine e(c.mode, "", dir / "config.json", nullptr, [](config::Settings& cfg) {
      cfg.Host = "10.1.2.3";
      cfg.AllowedHosts = {"quillon.lan"};
      cfg.AllowedOrigins = {"app://shell"};
    });
    RawClient client(e.server->Addr());
    client.Send(c.method + " " + c.path + " HTTP/1.1\r\n" + c.headers + "Content-Length: 0\r\n\r\n");
    RawResponse resp = client.Read();
    if (c.status == 404) {
      // The open is-setup route is POST only; reaching the router is the point.
      EXPECT_NE(resp.status, 403) << c.name;
      continue;
    }
    EXPECT_EQ(resp.status, c.status) << c.name << "\n" << resp.head << resp.body;
    if (c.status == 403) {
      EXPECT_EQ(resp.headers["content-type"], "text/plain; charset=utf-8") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillon::server
