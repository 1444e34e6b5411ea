// The engine's HTTP server: the router with its middleware chain (access
// log, crash recovery, CORS, and the API-key check below /api/v1), the
// handlers, the live event hub, and the route table.
#pragma once

#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/httpx/middleware.h"
#include "common/httpx/router.h"
#include "common/httpx/server.h"
#include "common/web/cors.h"
#include "common/web/guard.h"
#include "internal/config/config.h"
#include "internal/logger/task_manager.h"

#include "internal/pkg/event/bus.h"

// The server holds the handler families and the services behind them only
// by pointer; their headers stay out of everything that includes this one.
namespace quillon::capture {
class Service;
struct Options;
}  // namespace quillon::capture
namespace quillon::handler {
class Family;
}
namespace quillon::mcpserver {
class Automation;
class Handler;
}  // namespace quillon::mcpserver
namespace quillon::model {
struct ProgressEvent;
}
namespace quillon::repository {
class DownloadTaskRepository;
}
namespace quillon::service {
class ConversionService;
class DownloadTaskService;
class DownloaderServer;
class FavoriteService;
class MediaAutomationService;
class MediaProcessor;
class PluginService;
}  // namespace quillon::service
namespace quillon::sse {
class Hub;
}

namespace quillon::server {

// What start-up hands the HTTP server. The families still to come add the
// components they need here (scheduler, task log store, services).
struct Deps {
  config::AppConfig* cfg = nullptr;
  // Resizes the scheduler's work queue (config/set with "maxRunner").
  std::function<void(int)> resize_queue;
  // The plugin and favourite families are registered when their service is
  // given.
  service::PluginService* plugin_service = nullptr;
  service::FavoriteService* favorite_service = nullptr;
  service::ConversionService* conversion_service = nullptr;
  // The task routes are registered when both are given.
  service::DownloadTaskService* task_service = nullptr;
  service::DownloaderServer* scheduler = nullptr;
  // The task-event bus and what its subscribers write to; without a bus no
  // subscriber is registered.
  event::Bus* bus = nullptr;
  repository::DownloadTaskRepository* task_repo = nullptr;
  logger::TaskManager task_logs;
  // The media processor behind the automation's processing jobs; without
  // it those jobs and the capability report fail.
  service::MediaProcessor* media_processor = nullptr;
  // Replaces the MCP endpoint at /mcp (tests); without it the engine's
  // own MCP handler serves there.
  httpx::Handler mcp;
  // Where the access log and crash reports go; default standard output
  // and standard error.
  httpx::LineSink access_log;
  httpx::LineSink crash_log;
};

class Server {
 public:
  // NewServer: builds the router and its middleware, the event hub, the
  // handlers, and registers the routes.
  explicit Server(Deps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on addr until the listener fails; returns that error and calls
  // Close on the way out.
  base::Status Run(std::string_view addr);
  // Run in two steps (tests listen on port 0 and read the address).
  base::Status Listen(std::string_view addr);
  std::string Addr() const;
  base::Status Serve();

  // Closes the capture service. Called by Run and by the signal watcher;
  // harmless twice.
  void Close();
  // Stops serving gracefully within ctx (tests and orderly ends).
  base::Status Shutdown(const base::ContextPtr& ctx);

  httpx::Router& Engine() { return *engine_; }
  sse::Hub& Hub() { return *hub_; }

 private:
  // Builds the handler families in route-table order.
  void AddFamilies(Deps& deps);
  void RegisterRoutes();

  // The seven task-event subscribers.
  void setupEventSubscribers();
  void UpdateLiveFlag(const model::ProgressEvent& e);
  // error, when given, replaces the reason of the last failure too.
  void SetStatus(const std::string& id, std::string_view status, std::string_view failure,
                 std::optional<std::string_view> error = std::nullopt);
  void AppendLog(const std::string& id, std::string_view line, std::string_view failure);

  config::AppConfig* cfg_;
  std::unique_ptr<sse::Hub> hub_;
  std::unique_ptr<capture::Service> capture_;
  std::shared_ptr<httpx::Router> engine_;
  // The automation jobs behind the automation routes and /mcp.
  std::unique_ptr<service::MediaAutomationService> automation_;
  std::unique_ptr<mcpserver::Automation> mcp_automation_;
  std::unique_ptr<mcpserver::Handler> mcp_;
  std::vector<std::unique_ptr<handler::Family>> families_;
  event::Bus* bus_;
  repository::DownloadTaskRepository* task_repo_;
  logger::TaskManager task_logs_;
  httpx::Handler mcp_handler_;
  std::unique_ptr<httpx::Server> http_;
  // First to go: no subscriber runs on a server being destroyed.
  std::vector<event::Subscription> subs_;
};

std::unique_ptr<Server> NewServer(Deps deps);

// The API-key check: in mode "server", every request except the three open
// auth paths must carry "X-AUTH-APIKEY" equal to the configured key
// (code 10010 otherwise, also while no key is set). Other modes pass.
httpx::Middleware AuthMiddleware(config::AppConfig* cfg);

// The engine's CORS settings: only its own and the listed origins may read.
web::CorsConfig CorsSettings(const config::Settings& cfg);

// The request guard: outside mode "server" only loopback names, the HOST
// listen address and "allowedHosts" may address the engine; in every mode
// browser pages of other sites may not change anything unless their
// origin is in "allowedOrigins".
web::GuardOptions GuardSettings(const config::Settings& cfg);

// Time-outs and limits of the engine's listener.
httpx::ServerOptions HTTPOptions();

// The directory of the capture service's files: beside config.json, or in
// the log directory when there is no configuration path.
std::string captureDataDir(const config::Settings& cfg);

// The capture service's settings: its files in captureDataDir, enabled
// unless the mode is "server", the system proxy switched and client
// programs looked up in app mode, events broadcast on the hub.
capture::Options CaptureOptions(const config::Settings& cfg, sse::Hub* hub);

// Host ":" port to listen on. Outside mode "server" no request is
// authenticated, so unless HOST was set the engine listens on 127.0.0.1
// only. host_env is the value of HOST ("" when unset).
std::string ListenAddress(const config::Settings& cfg, std::string_view host_env);
// The same with HOST read from the environment.
std::string ListenAddress(const config::Settings& cfg);

}  // namespace quillon::server
