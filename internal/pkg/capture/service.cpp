#include "internal/pkg/capture/service.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "common/base/random.h"
#include "common/httpx/client.h"
#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "common/httpx/router.h"
#include "common/httpx/tls.h"
#include "common/netx/hostport.h"
#include "internal/pkg/capture/proxy_helpers.h"
#include "internal/pkg/capture/service_internal.h"

namespace quillon::capture {
namespace {

constexpr int64_t kDefaultSourceTTL = 2LL * 60 * 60 * 1000;

std::string DefaultDataDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return (std::filesystem::path(base) / "quillon-app-capture").string();
}

// The roots OpenSSL itself trusts: SSL_CERT_FILE and SSL_CERT_DIR when
// set, else its built-in default paths. Interception, the WebSocket path
// and the trust check all verify against these, so the forwarder does too
// (libcurl would otherwise use the bundle it was built with). A path that
// does not exist is left out, since libcurl fails every request on one.
std::pair<std::string, std::string> OpenSSLRoots() {
  auto pick = [](const char* env, const char* fallback) {
    const char* v = std::getenv(env);
    std::string path = v && *v ? v : (fallback ? fallback : "");
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec) ? path : std::string();
  };
  return {pick(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          pick(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

httpx::ClientOptions UpstreamOptions(const std::string& ca_file) {
  httpx::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);
  // The TLS handshake is part of connecting for the transport, so this
  // bounds it as well.
  o.connect_timeout = std::chrono::seconds(10);
  o.max_redirects = -1;  // redirects are the client's to follow
  o.use_environment_proxy = false;
  o.proxy.clear();
  o.verify_tls = true;
  o.max_idle_connection_age = std::chrono::seconds(90);
  o.expect_continue_timeout = std::chrono::milliseconds(1000);
  if (!ca_file.empty()) {
    o.ca_file = ca_file;
  } else {
    std::tie(o.ca_file, o.ca_dir) = OpenSSLRoots();
  }
  return o;
}

std::string ModeText(std::string_view mode) { return mode == kModeBrowser ? "browser" : "app"; }

}  // namespace

const base::Error& ErrSourceNotFound() {
  static const base::Error e = base::Error::Sentinel("capture source not found");
  return e;
}

base::OrderedJson ToJson(const Status& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["captureMode"] = s.CaptureMode;
  j["running"] = s.Running;
  j["host"] = s.Host;
  if (s.Port != 0) j["port"] = s.Port;
  if (!s.ProxyURL.empty()) j["proxyUrl"] = s.ProxyURL;
  if (s.StartedAt != 0) j["startedAt"] = s.StartedAt;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["systemProxy"] = ToJson(s.SystemProxy);
  j["certificate"] = ToJson(s.Certificate);
  if (s.LastUpstreamError) {
    j["upstreamError"] = base::OrderedJson{{"host", s.LastUpstreamError->Host},
                                           {"message", s.LastUpstreamError->Message},
                                           {"at", s.LastUpstreamError->At}};
  }
  return j;
}

Service::Service(Options options)
    : enabled_(options.Enabled),
      app_(std::make_unique<proxyRuntime>()),
      browser_(std::make_unique<proxyRuntime>()),
      configure_system_proxy_(options.ConfigureSystemProxy),
      data_dir_(options.DataDir.empty() ? DefaultDataDir() : options.DataDir),
      upstream_ca_file_(options.UpstreamCAFile),
      sources_(options.SourceTTL > 0 ? options.SourceTTL : kDefaultSourceTTL),
      emit_(std::move(options.Emit)),
      sessions_(std::make_unique<Sessions>()),
      limits_(options.Limits),
      via_token_("quillon-capture-" + base::RandomHex(8)) {
  std::string certRoot = (std::filesystem::path(data_dir_) / "certificates").string();
  cert_ = options.TrustStore ? std::make_unique<CertificateManager>(certRoot, options.TrustStore)
                             : std::make_unique<CertificateManager>(certRoot);
  cert_->SetHostLimits(limits_.HostCertificates);
  sources_.SetLimits(limits_.SourcesPerMode, limits_.SourceHeaderBytes);
  system_ = std::make_unique<SystemProxyManager>(options.SystemProxy ? std::move(*options.SystemProxy)
                                                                     : DefaultSystemProxyOptions(data_dir_));
  transport_ = std::make_unique<httpx::Client>(UpstreamOptions(upstream_ca_file_));
  if (auto tls = httpx::NewTLSClientConfig(upstream_ca_file_)) upgrade_tls_ = *tls;
  // A run that ended without putting the system proxy back (a crash) left
  // a record; without one this does nothing.
  if (configure_system_proxy_ && enabled_) (void)system_->RestoreLeftover();
  if (!emit_) emit_ = [](std::string_view, const base::OrderedJson&) {};
  if (options.Resolver) {
    resolver_ = options.Resolver;
  } else if (options.ResolveProcesses) {
    resolver_ = newProcessResolver();
  }
}

Service::~Service() {
  Close();
  sessions_->ShutdownAll();
}

Service::proxyRuntime& Service::runtimeForMode(std::string_view captureMode) {
  return captureMode == kModeBrowser ? *browser_ : *app_;
}

std::atomic<httpx::Server*>& Service::listenerSlot(std::string_view captureMode) {
  return captureMode == kModeBrowser ? browser_server_ : app_server_;
}

int Service::currentPort(std::string_view captureMode) {
  base::MutexLock lock(mu_);
  return runtimeForMode(captureMode).port;
}

std::optional<ProcessInfo> Service::resolveProcess(std::string_view captureMode, const std::string& clientAddress,
                                                   int clientPort) {
  if (captureMode != kModeApp || !resolver_) return std::nullopt;
  return resolver_->Resolve(SocketIdentity{clientAddress, clientPort, currentPort(captureMode)});
}

// Events worked out during a start or stop, raised once every lock is
// released: a subscriber may ask the service for its status (or anything
// else) from inside the event.
struct Service::PendingEvents {
  std::vector<std::pair<std::string_view, base::OrderedJson>> list;
  void Error(std::string_view text) {
    base::OrderedJson data = base::OrderedJson::object();
    data["message"] = std::string(text);
    list.emplace_back(kEventError, std::move(data));
  }
  void StatusOf(const Status& s) { list.emplace_back(kEventStatus, ToJson(s)); }
  void Send(const EmitFunc& emit) {
    for (const auto& [name, data] : list) emit(name, data);
    list.clear();
  }
};

Status Service::statusLocked(std::string_view captureMode) {
  proxyRuntime& rt = runtimeForMode(captureMode);
  Status s;
  s.CaptureMode = ModeText(captureMode);
  s.Running = rt.server != nullptr;
  s.Host = host_;
  s.Port = rt.port;
  if (rt.port > 0) s.ProxyURL = "http://" + netx::JoinHostPort(host_, std::to_string(rt.port));
  s.StartedAt = rt.startedAt;
  s.Error = rt.lastError;
  s.LastUpstreamError = rt.lastUpstreamError;
  return s;
}

// The parts of a status other components own, asked for without mu_.
Status Service::withShared(Status s) {
  s.SystemProxy = system_->Status();
  s.Certificate = cert_->Status(false);
  return s;
}

Status Service::statusForMode(std::string_view captureMode) {
  Status s;
  {
    base::MutexLock lock(mu_);
    s = statusLocked(captureMode);
  }
  return withShared(std::move(s));
}

Status Service::AppStatus() { return statusForMode(kModeApp); }
Status Service::BrowserStatus() { return statusForMode(kModeBrowser); }

void Service::emitError(std::string_view text) {
  base::OrderedJson data = base::OrderedJson::object();
  data["message"] = std::string(text);
  emit_(kEventError, data);
}

void Service::emitStatus(const Status& status) { emit_(kEventStatus, ToJson(status)); }

void Service::setError(std::string_view captureMode, const base::Error& err) {
  {
    base::MutexLock lock(mu_);
    runtimeForMode(captureMode).lastError = err.Message();
  }
  Status s = statusForMode(captureMode);
  emitError(err.Message());
  emitStatus(s);
}

base::Result<Status> Service::StartApp(const base::ContextPtr& ctx) { return StartMode(ctx, kModeApp); }
base::Result<Status> Service::StartBrowser(const base::ContextPtr& ctx) { return StartMode(ctx, kModeBrowser); }

base::Result<Status> Service::StartMode(const base::ContextPtr& ctx, std::string_view mode) {
  PendingEvents events;
  base::Result<Status> result = [&]() -> base::Result<Status> {
    base::MutexLock op(lifecycle_mu_);
    {
      base::MutexLock lock(mu_);
      if (!enabled_ || closed_) {
        std::string text = mode == kModeBrowser ? "browser capture is only available in desktop mode"
                                                : "app capture is only available in desktop mode";
        runtimeForMode(mode).lastError = text;
        events.Error(text);
        return base::Fail(text);
      }
    }
    return startProxy(ctx, mode, mode == kModeApp && configure_system_proxy_, events);
  }();
  events.Send(emit_);
  return result;
}

// Runs with lifecycle_mu_ held (one start or stop at a time) and mu_ taken
// only around changes of the mode's state, so status queries, process
// look-ups and event subscribers never wait for the certificate check, the
// listen or the system proxy switch.
base::Result<Status> Service::startProxy(const base::ContextPtr&, std::string_view captureMode,
                                         bool configureSystemProxy, PendingEvents& events) {
  proxyRuntime& rt = runtimeForMode(captureMode);
  auto fail = [&](const std::string& text) -> base::Result<Status> {
    {
      base::MutexLock lock(mu_);
      rt.lastError = text;
    }
    events.Error(text);
    return base::Fail(text);
  };
  bool running = false;
  {
    base::MutexLock lock(mu_);
    running = rt.server != nullptr;
    if (!running) {
      rt.lastError.clear();
      rt.lastUpstreamError.reset();
    }
  }
  if (running) return statusForMode(captureMode);
  (void)cert_->Status(true);

  std::string mode = ModeText(captureMode);
  auto router = std::make_shared<httpx::Router>();
  router->NoRoute([this, mode](httpx::Request& req, httpx::ResponseWriter& w) { handleProxyRequest(mode, req, w); },
                  httpx::RouteOptions{UINT64_MAX, true});
  httpx::ServerOptions opts;
  // Waiting for a request head and between requests is bounded, so idle
  // or silent clients do not hold a thread each for ever; requests and
  // answers themselves may take as long as their transfer does.
  opts.read_header_timeout = kProxyHeadTimeout;
  opts.idle_timeout = kProxyIdleTimeout;
  opts.max_body_bytes = UINT64_MAX;
  opts.max_connections = limits_.MaxConnections;
  opts.error_log = [](std::string_view) {};
  auto server = std::make_unique<httpx::Server>(router, opts);
  if (auto st = server->Listen(netx::JoinHostPort(host_, "0")); !st) return fail(st.error().Message());
  auto addr = netx::SplitHostPort(server->Addr());
  int port = 0;
  if (addr) port = std::atoi(addr->second.c_str());
  if (port <= 0) return fail("failed to read app capture proxy address");
  httpx::Server* raw = server.get();
  {
    base::MutexLock lock(mu_);
    rt.port = port;
    rt.startedAt = NowMillis();
    rt.server = std::move(server);
    listenerSlot(captureMode).store(raw);
    rt.serving = std::thread([this, raw, mode] {
      auto st = raw->Serve();
      if (!st && !base::Is(st.error(), httpx::ErrServerClosed())) setError(mode, st.error());
    });
  }

  // Where the system proxy cannot be switched the proxy runs all the
  // same; the status tells the user to point programs at it by hand.
  if (configureSystemProxy && system_->Status().Supported) {
    SystemProxyStatus sp = system_->Enable(host_, port);
    if (!sp.Error.empty()) {
      std::unique_ptr<httpx::Server> failed;
      std::thread serving;
      {
        base::MutexLock lock(mu_);
        rt.lastError = sp.Error;
        listenerSlot(captureMode).store(nullptr);
        failed = std::move(rt.server);
        serving = std::move(rt.serving);
        rt.port = 0;
        rt.startedAt = 0;
      }
      failed->Close();
      if (serving.joinable()) serving.join();
      events.Error(sp.Error);
      events.StatusOf(statusForMode(captureMode));
      return base::Fail(sp.Error);
    }
  }
  Status s = statusForMode(captureMode);
  events.StatusOf(s);
  return s;
}

base::Result<Status> Service::StopApp(const base::ContextPtr& ctx) {
  return stopProxy(ctx, kModeApp, configure_system_proxy_);
}
base::Result<Status> Service::StopBrowser(const base::ContextPtr& ctx) { return stopProxy(ctx, kModeBrowser, false); }

base::Result<Status> Service::stopProxy(const base::ContextPtr& ctx, std::string_view captureMode,
                                        bool restoreSystemProxy) {
  PendingEvents events;
  base::Result<Status> result = [&]() -> base::Result<Status> {
    base::MutexLock op(lifecycle_mu_);
    proxyRuntime& rt = runtimeForMode(captureMode);
    if (restoreSystemProxy) {
      SystemProxyStatus sp = system_->Restore();
      if (!sp.Error.empty()) {
        {
          base::MutexLock lock(mu_);
          rt.lastError = sp.Error;
        }
        events.Error(sp.Error);
        events.StatusOf(statusForMode(captureMode));
        return base::Fail(sp.Error);
      }
    }
    std::unique_ptr<httpx::Server> server;
    std::thread serving;
    {
      base::MutexLock lock(mu_);
      listenerSlot(captureMode).store(nullptr);
      server = std::move(rt.server);
      serving = std::move(rt.serving);
      rt.port = 0;
      rt.startedAt = 0;
      rt.lastError.clear();
    }
    std::optional<base::Error> failure;
    if (server) {
      base::ContextPtr c = ctx;
      base::CancelFunc cancel;
      if (!c) std::tie(c, cancel) = base::WithTimeout(base::Background(), std::chrono::seconds(3));
      auto st = server->Shutdown(c);
      if (!st && !base::Is(st.error(), httpx::ErrServerClosed())) {
        failure = st.error();
        server->Close();
      }
      if (cancel) cancel();
      if (serving.joinable()) serving.join();
      server.reset();
    }
    Status s = statusForMode(captureMode);
    events.StatusOf(s);
    if (failure) return base::Fail(*failure);
    return s;
  }();
  events.Send(emit_);
  return result;
}

void Service::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  auto [c1, cancel1] = base::WithTimeout(base::Background(), std::chrono::seconds(3));
  // Closing goes on whatever one proxy answers; each stop records its own
  // failure in the status.
  (void)stopProxy(c1, kModeApp, configure_system_proxy_);
  cancel1();
  auto [c2, cancel2] = base::WithTimeout(base::Background(), std::chrono::seconds(3));
  (void)stopProxy(c2, kModeBrowser, false);
  cancel2();
}

base::Result<Status> Service::InstallCertificate() { return CertificateChanged(cert_->Install()); }

base::Result<Status> Service::UninstallCertificate() { return CertificateChanged(cert_->Uninstall()); }

// An install or uninstall: its error becomes app capture's last error, and
// the new status (and the error) go out as events.
base::Result<Status> Service::CertificateChanged(const CertificateInstallResult& r) {
  {
    base::MutexLock lock(mu_);
    app_->lastError = r.error ? r.error->Message() : std::string();
  }
  Status s = statusForMode(kModeApp);
  if (r.error) emitError(r.error->Message());
  emitStatus(s);
  if (r.error) return base::Fail(*r.error);
  return s;
}

const base::Error& ErrNoCACertificate() {
  static const base::Error err = base::Error::Sentinel("no capture certificate authority yet");
  return err;
}

base::Result<std::string> Service::CACertificatePath() {
  // Looking must not create: the authority is made by starting capture or
  // by installing it, never by a download.
  std::error_code ec;
  if (!std::filesystem::exists(cert_->CACertPath(), ec)) return base::Fail(ErrNoCACertificate());
  CertificateStatus cs = cert_->Status(false);
  if (!cs.Available) {
    return base::Fail(cs.Error.empty() ? std::string("capture certificate is not available") : cs.Error);
  }
  return cert_->CACertPath();
}

base::Result<UpsertResult> Service::UpsertSource(Source source) {
  auto r = sources_.Upsert(std::move(source));
  if (!r) return base::Fail(r.error());
  if (r->created || r->changed || r->source.AppName == "Quillon Extension") emit_(kEventSource, ToJson(r->source));
  if (!r->evicted.empty()) {
    // The list changed beyond the one source: views reload it.
    base::OrderedJson data = base::OrderedJson::object();
    data["captureMode"] = r->source.CaptureMode;
    data["removed"] = r->evicted;
    emit_(kEventSources, data);
  }
  return r;
}

std::vector<Source> Service::Sources(std::string_view mode) { return sources_.List(mode); }

std::optional<Source> Service::UpdateSourceMeta(std::string_view id, const SourceMeta& meta) {
  return sources_.UpdateMeta(id, meta);
}

bool Service::DeleteSource(std::string_view id) { return sources_.Delete(id); }

size_t Service::ClearSources(std::string_view mode) { return sources_.Clear(mode); }

}  // namespace quillon::capture
