#include "internal/api/server/server.h"

#include <cstdlib>
#include <filesystem>

#include "common/netx/hostport.h"
#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::server {
namespace {

template <class H>
httpx::Handler Bind(H* h, void (H::*method)(httpx::Request&, httpx::ResponseWriter&)) {
  return [h, method](httpx::Request& req, httpx::ResponseWriter& w) { (h->*method)(req, w); };
}

constexpr std::string_view kOpenPaths[] = {"/api/v1/auth/setup-auth", "/api/v1/auth/signin", "/api/v1/auth/is-setup"};

}  // namespace

web::CorsConfig CorsSettings() {
  web::CorsConfig c;
  c.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  c.allow_headers = {"Origin",          "Content-Type",          "Accept",        "Authorization", "X-AUTH-APIKEY",
                     "Accept-Language", "MCP-Protocol-Version", "MCP-Session-Id"};
  c.expose_headers = {"Content-Length", "MCP-Protocol-Version", "MCP-Session-Id"};
  c.allow_credentials = true;
  c.max_age = std::chrono::hours(12);
  return c;
}

httpx::ServerOptions HTTPOptions() {
  httpx::ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(10);
  // Bodies (plugin archives included) come from the local machine; two
  // minutes cut off only a client that stalls.
  o.read_timeout = std::chrono::minutes(2);
  o.idle_timeout = std::chrono::minutes(2);
  // No write time-out: the live event stream stays open for hours.
  return o;
}

httpx::Middleware AuthMiddleware(config::AppConfig* cfg) {
  return [cfg](httpx::Request& req, httpx::ResponseWriter& w, httpx::Next& next) {
    if (cfg->Mode != "server") return next();
    for (std::string_view open : kOpenPaths) {
      if (req.Path().starts_with(open)) return next();
    }
    std::string key = cfg->GetApiKey();
    std::string_view given = req.Header().Get("X-AUTH-APIKEY");
    if (key.empty() || given.empty() || !handler::KeysEqual(given, key)) {
      handler::AppError(req, w, apperror::kSignInFailed);
      return;
    }
    next();
  };
}

std::string captureDataDir(const config::AppConfig& cfg) {
  namespace fs = std::filesystem;
  fs::path base = cfg.ConfigPath.empty() ? fs::path(cfg.LogDir) : fs::path(cfg.ConfigPath).parent_path();
  std::string out = (base / "app-capture").lexically_normal().string();
  return out;
}

std::string ListenAddress(const config::AppConfig& cfg, std::string_view host_env) {
  std::string host = cfg.Host;
  if (cfg.Mode != "server" && host_env.empty()) host = "127.0.0.1";
  return netx::JoinHostPort(host, cfg.Port);
}

std::string ListenAddress(const config::AppConfig& cfg) {
  const char* env = std::getenv("HOST");
  return ListenAddress(cfg, env ? env : "");
}

Server::Server(Deps deps)
    : cfg_(deps.cfg), bus_(deps.bus), taskRepo_(deps.task_repo), taskLogs_(std::move(deps.task_logs)) {
  apperror::Init();
  // The router and its middleware chain, in this order.
  engine_ = std::make_shared<httpx::Router>();
  engine_->Use(httpx::AccessLog(deps.access_log));
  engine_->Use(httpx::Recovery(deps.crash_log));
  engine_->Use(web::Cors(CorsSettings()));

  hub_ = std::make_unique<sse::Hub>();
  // The capture service follows here, on captureDataDir(*cfg_), enabled
  // unless Mode is "server", emitting through hub_->Broadcast.

  configHandler_ = std::make_unique<handler::ConfigHandler>(std::move(deps.resize_queue), cfg_);
  authHandler_ = std::make_unique<handler::AuthHandler>(cfg_);
  systemHandler_ = std::make_unique<handler::SystemHandler>(cfg_);
  if (deps.plugin_service) pluginHandler_ = std::make_unique<handler::PluginHandler>(deps.plugin_service);
  if (deps.favorite_service) favoriteHandler_ = std::make_unique<handler::FavoriteHandler>(deps.favorite_service);
  eventHandler_ = std::make_unique<handler::EventHandler>(hub_.get());
  if (deps.task_service && deps.scheduler) {
    taskHandler_ = std::make_unique<handler::TaskHandler>(deps.scheduler, deps.task_repo, deps.task_service, cfg_,
                                                          hub_.get());
  }
  mcpHandler_ = std::move(deps.mcp);

  registerRoutes();
  setupEventSubscribers();
  http_ = std::make_unique<httpx::Server>(engine_, HTTPOptions());
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(Deps deps) { return std::make_unique<Server>(std::move(deps)); }

// Families in the order of the route table. Each registers its routes on
// the /api/v1 group, which carries the API-key check; the families still
// to come take their places in the comments.
void Server::registerRoutes() {
  httpx::RouterGroup& api = engine_->Group("/api/v1");
  api.Use(AuthMiddleware(cfg_));
  healthRoutes(api);
  taskRoutes(api);
  // conversions
  pluginRoutes(api);
  configRoutes(api);
  eventRoutes(api);
  favoriteRoutes(api);
  // media, automation, capture
  authRoutes(api);
  mcpRoutes();
}

void Server::healthRoutes(httpx::RouterGroup& api) {
  api.GET("/healthy", Bind(systemHandler_.get(), &handler::SystemHandler::HealthCheck));
}

void Server::taskRoutes(httpx::RouterGroup& api) {
  if (!taskHandler_) return;
  handler::TaskHandler* h = taskHandler_.get();
  api.POST("/tasks/list", Bind(h, &handler::TaskHandler::GetDownloadTasks));
  api.POST("/tasks/start", Bind(h, &handler::TaskHandler::StartDownload));
  api.POST("/tasks/stop", Bind(h, &handler::TaskHandler::StopDownload));
  api.POST("/tasks/resume", Bind(h, &handler::TaskHandler::ResumeDownload));
  api.POST("/tasks/create", Bind(h, &handler::TaskHandler::CreateTask));
  api.POST("/tasks/batchCreate", Bind(h, &handler::TaskHandler::BatchCreateTasks));
  api.POST("/tasks/batchDelete", Bind(h, &handler::TaskHandler::BatchDeleteTasks));
  api.POST("/tasks/batchStart", Bind(h, &handler::TaskHandler::BatchStartTasks));
  api.POST("/tasks/edit", Bind(h, &handler::TaskHandler::EditTask));
  api.POST("/tasks/logs", Bind(h, &handler::TaskHandler::GetDownloadLog));
  api.POST("/tasks/progress", Bind(h, &handler::TaskHandler::GetDownloadProgress));
  api.POST("/tasks/delete", Bind(h, &handler::TaskHandler::DeleteTask));
  api.POST("/tasks/folders", Bind(h, &handler::TaskHandler::GetFolders));
  api.POST("/tasks/fetchTitle", Bind(h, &handler::TaskHandler::FetchTitle));
}

void Server::pluginRoutes(httpx::RouterGroup& api) {
  if (!pluginHandler_) return;
  handler::PluginHandler* h = pluginHandler_.get();
  api.POST("/plugins/list", Bind(h, &handler::PluginHandler::List));
  api.POST("/plugins/import", Bind(h, &handler::PluginHandler::Import), handler::PluginImportRouteOptions());
  api.POST("/plugins/delete", Bind(h, &handler::PluginHandler::Delete));
  api.POST("/plugins/setEnabled", Bind(h, &handler::PluginHandler::SetEnabled));
  api.POST("/plugins/updateRules", Bind(h, &handler::PluginHandler::UpdateRules));
  // the two advanced-settings routes
}

void Server::favoriteRoutes(httpx::RouterGroup& api) {
  if (!favoriteHandler_) return;
  handler::FavoriteHandler* h = favoriteHandler_.get();
  api.POST("/favorites/list", Bind(h, &handler::FavoriteHandler::GetFavorites));
  api.POST("/favorites/add", Bind(h, &handler::FavoriteHandler::AddFavorite));
  api.POST("/favorites/delete", Bind(h, &handler::FavoriteHandler::DeleteFavorite));
}

void Server::configRoutes(httpx::RouterGroup& api) {
  api.POST("/config/get", Bind(configHandler_.get(), &handler::ConfigHandler::GetConfig));
  api.POST("/config/set", Bind(configHandler_.get(), &handler::ConfigHandler::SetConfig));
}

void Server::eventRoutes(httpx::RouterGroup& api) {
  api.GET("/events", Bind(eventHandler_.get(), &handler::EventHandler::Stream));
}

void Server::authRoutes(httpx::RouterGroup& api) {
  api.POST("/auth/setup-auth", Bind(authHandler_.get(), &handler::AuthHandler::SetupAuth));
  api.POST("/auth/signin", Bind(authHandler_.get(), &handler::AuthHandler::Signin));
  api.POST("/auth/is-setup", Bind(authHandler_.get(), &handler::AuthHandler::IsSetup));
}

void Server::mcpRoutes() {
  if (mcpHandler_) engine_->Any("/mcp", mcpHandler_);
}

base::Status Server::Listen(std::string_view addr) { return http_->Listen(addr); }
std::string Server::Addr() const { return http_->Addr(); }
base::Status Server::Serve() { return http_->Serve(); }

base::Status Server::Run(std::string_view addr) {
  auto st = Listen(addr);
  if (st) st = Serve();
  Close();
  return st;
}

void Server::Close() {
  // The capture service is closed here once it exists.
}

base::Status Server::Shutdown(const base::ContextPtr& ctx) { return http_->Shutdown(ctx); }

}  // namespace quillon::server
