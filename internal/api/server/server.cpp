#include "internal/api/server/server.h"

#include <cstdlib>
#include <filesystem>

#include "common/netx/hostport.h"
#include "internal/api/handler/auth_handler.h"
#include "internal/api/handler/automation_handler.h"
#include "internal/api/handler/config_handler.h"
#include "internal/api/handler/conversion_handler.h"
#include "internal/api/handler/event_handler.h"
#include "internal/api/handler/favorite_handler.h"
#include "internal/api/handler/media_handler.h"
#include "internal/api/handler/plugin_handler.h"
#include "internal/api/handler/capture_handler.h"
#include "internal/pkg/capture/service.h"
#include "internal/api/handler/response.h"
#include "internal/api/handler/system_handler.h"
#include "internal/api/handler/task_handler.h"
#include "internal/api/sse/hub.h"
#include "internal/console/console.h"
#include "internal/mcpserver/handler.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::server {
namespace {

constexpr std::string_view kOpenPaths[] = {"/api/v1/auth/setup-auth", "/api/v1/auth/signin", "/api/v1/auth/is-setup"};

}  // namespace

web::CorsConfig CorsSettings(const config::Settings& cfg) {
  web::CorsConfig c;
  // Pages of other origins may not read answers (config/get holds the API
  // key and the MCP token); a desktop shell's origin is listed.
  c.allow_all_origins = false;
  c.allowed_origins = cfg.AllowedOrigins;
  c.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  c.allow_headers = {"Origin",          "Content-Type",         "Accept",        "Authorization", "X-AUTH-APIKEY",
                     "Accept-Language", "MCP-Protocol-Version", "MCP-Session-Id"};
  c.expose_headers = {"Content-Length", "MCP-Protocol-Version", "MCP-Session-Id"};
  c.allow_credentials = true;
  c.max_age = std::chrono::hours(12);
  return c;
}

web::GuardOptions GuardSettings(const config::Settings& cfg) {
  web::GuardOptions g;
  // In mode "server" the API key guards every route and the engine serves
  // the network by design.
  g.check_host = cfg.Mode != "server";
  g.host.listen_host = cfg.Host;
  g.host.allowed_hosts = cfg.AllowedHosts;
  g.allowed_origins = cfg.AllowedOrigins;
  return g;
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
    // The mode and the key of one moment, never of two.
    const config::AppConfig::KeyCheck check = cfg->GetKeyCheck();
    if (check.mode != "server") return next();
    for (std::string_view open : kOpenPaths) {
      if (req.Path().starts_with(open)) return next();
    }
    const std::string& key = check.api_key;
    std::string_view given = req.Header().Get("X-AUTH-APIKEY");
    if (key.empty() || given.empty() || !handler::KeysEqual(given, key)) {
      handler::AppError(req, w, apperror::kSignInFailed);
      return;
    }
    next();
  };
}

std::string captureDataDir(const config::Settings& cfg) {
  namespace fs = std::filesystem;
  fs::path base = cfg.ConfigPath.empty() ? fs::path(cfg.LogDir) : fs::path(cfg.ConfigPath).parent_path();
  std::string out = (base / "app-capture").lexically_normal().string();
  return out;
}

capture::Options CaptureOptions(const config::Settings& cfg, sse::Hub* hub) {
  capture::Options o;
  o.DataDir = captureDataDir(cfg);
  o.Enabled = cfg.Mode != "server";
  o.ConfigureSystemProxy = true;
  o.ResolveProcesses = true;
  o.Emit = [hub](std::string_view name, const base::OrderedJson& data) {
    hub->Broadcast(std::string(name),
                   nlohmann::json::parse(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  };
  return o;
}

std::string ListenAddress(const config::Settings& cfg, std::string_view host_env) {
  std::string host = cfg.Host;
  if (cfg.Mode != "server" && host_env.empty()) host = "127.0.0.1";
  return netx::JoinHostPort(host, cfg.Port);
}

std::string ListenAddress(const config::Settings& cfg) {
  const char* env = std::getenv("HOST");
  return ListenAddress(cfg, env ? env : "");
}

Server::Server(Deps deps)
    : cfg_(deps.cfg), bus_(deps.bus), task_repo_(deps.task_repo), task_logs_(std::move(deps.task_logs)) {
  apperror::Init();
  // The router and its middleware chain, in this order.
  engine_ = std::make_shared<httpx::Router>();
  engine_->Use(httpx::AccessLog(deps.access_log));
  engine_->Use(httpx::Recovery(deps.crash_log));
  // The guard comes before CORS so that a refused host gets no preflight
  // answer either; everything registered below (the /mcp door included)
  // sits behind both.
  const config::Settings settings = cfg_->Snapshot();
  engine_->Use(web::Guard(GuardSettings(settings)));
  engine_->Use(web::Cors(CorsSettings(settings)));

  hub_ = std::make_unique<sse::Hub>();
  automation_ = std::make_unique<service::MediaAutomationService>(deps.task_service, deps.media_processor);
  capture_ = std::make_unique<capture::Service>(CaptureOptions(settings, hub_.get()));

  AddFamilies(deps);
  mcp_automation_ = std::make_unique<mcpserver::AutomationOf<service::MediaAutomationService>>(automation_.get());
  mcp_ = std::make_unique<mcpserver::Handler>(cfg_, mcp_automation_.get());
  mcp_handler_ = std::move(deps.mcp);

  RegisterRoutes();
  setupEventSubscribers();
  http_ = std::make_unique<httpx::Server>(engine_, HTTPOptions());
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(Deps deps) { return std::make_unique<Server>(std::move(deps)); }

// The families in the order of the route table. A family whose service
// was not given is left out. A new family is one line here: construct it
// with its dependencies from Deps.
void Server::AddFamilies(Deps& deps) {
  auto add = [this](std::unique_ptr<handler::Family> f) { families_.push_back(std::move(f)); };
  add(std::make_unique<handler::SystemHandler>(cfg_));
  if (deps.task_service && deps.scheduler) {
    add(std::make_unique<handler::TaskHandler>(deps.scheduler, deps.task_repo, deps.task_service, cfg_, hub_.get()));
  }
  if (deps.conversion_service) add(std::make_unique<handler::ConversionHandler>(deps.conversion_service));
  if (deps.plugin_service) add(std::make_unique<handler::PluginHandler>(deps.plugin_service));
  add(std::make_unique<handler::ConfigHandler>(std::move(deps.resize_queue), cfg_));
  add(std::make_unique<handler::EventHandler>(hub_.get()));
  if (deps.favorite_service) add(std::make_unique<handler::FavoriteHandler>(deps.favorite_service));
  add(std::make_unique<handler::MediaHandler>(cfg_));
  add(std::make_unique<handler::AutomationHandler>(automation_.get()));
  add(std::make_unique<handler::CaptureHandler>(capture_.get()));
  add(std::make_unique<handler::AuthHandler>(cfg_));
}

// Every family registers on the /api/v1 group, which carries the API-key
// check; /mcp sits outside it and checks its own token.
void Server::RegisterRoutes() {
  httpx::RouterGroup& api = engine_->Group("/api/v1");
  api.Use(AuthMiddleware(cfg_));
  for (const auto& f : families_) f->Register(api);
  if (mcp_handler_) {
    engine_->Any("/mcp", mcp_handler_);
  } else {
    mcpserver::Handler* h = mcp_.get();
    engine_->Any(
        "/mcp", [h](httpx::Request& req, httpx::ResponseWriter& w) { h->ServeHTTP(req, w); },
        mcpserver::Handler::RouteOptions());
  }
  // The web console lives outside /api/v1 and /mcp, so it shadows no route.
  console::Register(*engine_);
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
  if (capture_) capture_->Close();
}

base::Status Server::Shutdown(const base::ContextPtr& ctx) { return http_->Shutdown(ctx); }

}  // namespace quillon::server
