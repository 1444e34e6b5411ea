// The capture service: two forward proxies on the loopback address ("app",
// reached through the system proxy setting, and "browser", a browser
// pointed at it), the certificate authority that lets them read HTTPS, the
// system proxy switch, the process look-up and the store of captured
// sources; every change is reported as an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "common/base/thread_annotations.h"
#include "internal/pkg/capture/certificate_manager.h"
#include "internal/pkg/capture/process_resolver.h"
#include "internal/pkg/capture/source.h"
#include "internal/pkg/capture/system_proxy.h"

namespace quillon::httpx {
class Request;
class ResponseWriter;
class Headers;
class Client;
class Conn;
class Server;
class TLSServerConfig;
class TLSClientConfig;
}  // namespace quillon::httpx
namespace quillon::netx {
struct URL;
}

namespace quillon::capture {

class CertificateTrustStore;

inline constexpr std::string_view kModeApp = "app";
inline constexpr std::string_view kModeBrowser = "browser";

inline constexpr std::string_view kEventStatus = "app-capture:status";
inline constexpr std::string_view kEventSource = "app-capture:source";
inline constexpr std::string_view kEventError = "app-capture:error";
// Sources went without a request of the user's (the oldest made room for
// new ones): {"captureMode", "removed": [IDs]}.
inline constexpr std::string_view kEventSources = "app-capture:sources";

using EmitFunc = std::function<void(std::string_view event, const base::OrderedJson& data)>;

// How far the proxies and stores grow; the defaults suit the product,
// tests shorten them.
struct Limits {
  // Connections one listener serves at once. The connections it took over
  // (tunnels, intercepted sessions) count against it as well; at the cap
  // the session idle longest is closed to make room.
  size_t MaxConnections = 1024;
  // A client has this long after CONNECT to finish its TLS hello.
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(10)};
  // A tunnel that carries no byte either way for this long is closed.
  std::chrono::milliseconds TunnelIdleTimeout{std::chrono::hours(1)};
  // Host certificates kept in memory (with their TLS set-up) and on disk.
  HostCertificateLimits HostCertificates;
  // Sources kept per capture mode (the least recently seen go first), and
  // the request headers kept with one source.
  size_t SourcesPerMode = 500;
  size_t SourceHeaderBytes = 16 * 1024;
};

struct Options {
  std::string DataDir;
  bool Enabled = false;
  bool ConfigureSystemProxy = false;
  bool ResolveProcesses = false;
  int64_t SourceTTL = 0;  // milliseconds; 0: two hours
  EmitFunc Emit;
  capture::Limits Limits;

  // Set by tests only; the product leaves them empty.
  // A PEM bundle the upstream client verifies origins against instead of
  // the system's roots (a test origin's certificate).
  std::string UpstreamCAFile;
  // The trust store the certificate manager asks (default: the system's).
  std::shared_ptr<CertificateTrustStore> TrustStore;
  // The system proxy switch's settings (default: the running system's).
  std::optional<SystemProxyOptions> SystemProxy;
  // The process look-up of the app mode (default: the running system's).
  std::shared_ptr<ProcessResolver> Resolver;
};

// The last request of a mode whose origin could not be reached.
struct UpstreamError {
  std::string Host;     // host:port of the origin
  std::string Message;  // what the client was told, e.g. "connection refused by 127.0.0.1:8443"
  int64_t At = 0;       // Unix milliseconds
};

struct Status {
  std::string CaptureMode;
  bool Running = false;
  std::string Host;
  int Port = 0;
  std::string ProxyURL;
  int64_t StartedAt = 0;
  std::string Error;
  SystemProxyStatus SystemProxy;
  CertificateStatus Certificate;
  // "upstreamError" {"host", "message", "at"}, omitted when none.
  std::optional<UpstreamError> LastUpstreamError;
};

base::OrderedJson ToJson(const Status& s);

// "capture source not found"
const base::Error& ErrSourceNotFound();

// "no capture certificate authority yet"
const base::Error& ErrNoCACertificate();

class Service {
 public:
  explicit Service(Options options);
  // Stops both proxies and ends every connection they took over.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Result<Status> StartApp(const base::ContextPtr& ctx);
  base::Result<Status> StartBrowser(const base::ContextPtr& ctx);
  base::Result<Status> StopApp(const base::ContextPtr& ctx);
  base::Result<Status> StopBrowser(const base::ContextPtr& ctx);
  Status AppStatus();
  Status BrowserStatus();

  base::Result<Status> InstallCertificate();
  base::Result<Status> UninstallCertificate();
  // The CA certificate file (made when missing).
  // The CA certificate's file; ErrNoCACertificate while there is none (this
  // never creates one).
  base::Result<std::string> CACertificatePath();

  base::Result<UpsertResult> UpsertSource(Source source);
  std::vector<Source> Sources(std::string_view mode);
  std::optional<Source> UpdateSourceMeta(std::string_view id, const SourceMeta& meta);
  bool DeleteSource(std::string_view id);
  size_t ClearSources(std::string_view mode);

  // Engine shutdown: stops both modes (the app mode restores the system
  // proxy). Harmless twice.
  void Close();

  const std::string& DataDir() const { return data_dir_; }

  // The connections the proxies took over (internal).
  struct Sessions;

 private:
  struct proxyRuntime;

  base::Result<Status> StartMode(const base::ContextPtr& ctx, std::string_view mode);
  struct PendingEvents;
  base::Result<Status> startProxy(const base::ContextPtr& ctx, std::string_view captureMode, bool configureSystemProxy,
                                  PendingEvents& events);
  base::Result<Status> stopProxy(const base::ContextPtr& ctx, std::string_view captureMode, bool restoreSystemProxy);
  Status statusForMode(std::string_view captureMode);
  // The mode's own state (caller holds mu_); withShared adds the system
  // proxy and certificate parts, which are asked for without mu_.
  Status statusLocked(std::string_view captureMode) REQUIRES(mu_);
  Status withShared(Status s);
  void setError(std::string_view captureMode, const base::Error& err);
  void emitError(std::string_view text);
  void emitStatus(const Status& status);
  base::Result<Status> CertificateChanged(const CertificateInstallResult& r);
  // Selects the mode's record (fixed for the service's life); its fields are
  // read and written under mu_ only.
  proxyRuntime& runtimeForMode(std::string_view captureMode) NO_THREAD_SAFETY_ANALYSIS;
  int currentPort(std::string_view captureMode);
  std::atomic<httpx::Server*>& listenerSlot(std::string_view captureMode);
  std::optional<ProcessInfo> resolveProcess(std::string_view captureMode, const std::string& clientAddress,
                                            int clientPort);

  bool IsOwnListener(std::string_view host, int port);
  bool TargetsOwnListener(const std::string& target);

  // The proxy's request handling.
  void handleProxyRequest(const std::string& captureMode, httpx::Request& req, httpx::ResponseWriter& w);
  void handleConnect(const std::string& captureMode, httpx::Request& req, httpx::ResponseWriter& w);
  // Takes the client's connection over for interception with the host's
  // TLS configuration, settled beforehand.
  void mitmConnect(const std::string& captureMode, const std::string& hostname, const std::string& port,
                   std::shared_ptr<const httpx::TLSServerConfig> cfg, std::unique_ptr<httpx::Conn> conn,
                   std::string buffered, const std::optional<ProcessInfo>& processInfo,
                   const std::string& clientAddress, int clientPort);
  void tunnelConnect(const std::string& captureMode, const std::string& hostname, const std::string& port, std::unique_ptr<httpx::Conn> conn,
                     std::string buffered);
  // Sees the origin's answer head before the client does.
  using ResponseObserver = std::function<void(int status, const httpx::Headers& headers)>;
  void forwardRequest(const std::string& captureMode, httpx::ResponseWriter& w, httpx::Request& req,
                      const std::string& target, const ResponseObserver& observe = {});
  // A WebSocket handshake: the connection is handed to the origin and
  // copied both ways once it agrees.
  void ForwardUpgrade(const std::string& captureMode, httpx::ResponseWriter& w, httpx::Request& req,
                      const netx::URL& target);
  void admitSession(const std::string& captureMode);
  void PipeConnections(const std::string& captureMode, std::unique_ptr<httpx::Conn> client, std::unique_ptr<httpx::Conn> upstream,
            std::string_view to_client, std::string_view to_upstream);
  // Remembers an origin failure for the mode's status and answers the text
  // that tells the user why.
  std::string upstreamFailed(const std::string& captureMode, const netx::URL& target, const base::Error& err);
  SourceContext requestContext(std::string_view captureMode, const httpx::Request& req, const std::string& target,
                               const std::optional<ProcessInfo>& processInfo, const std::string& clientAddress,
                               int clientPort);
  // True when the URL was media and is recorded.
  bool captureRequest(std::string_view captureMode, const httpx::Request& req, const std::string& target,
                      const std::optional<ProcessInfo>& processInfo, const std::string& clientAddress, int clientPort);
  ResponseObserver captureResponse(std::string captureMode, const httpx::Request& req, std::string target,
                                   std::optional<ProcessInfo> processInfo, std::string clientAddress, int clientPort);
  base::Result<std::shared_ptr<const httpx::TLSServerConfig>> ServerConfigForHost(const std::string& hostname);

  // One start or stop at a time. It guards no state: status queries never
  // take it, and no event is raised while it is held.
  base::Mutex lifecycle_mu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_);
  std::string host_ = "127.0.0.1";
  // The pointers are fixed at construction; what they point at is mu_'s.
  const std::unique_ptr<proxyRuntime> app_ PT_GUARDED_BY(mu_);
  const std::unique_ptr<proxyRuntime> browser_ PT_GUARDED_BY(mu_);
  bool configure_system_proxy_;
  std::string data_dir_;
  std::string upstream_ca_file_;
  std::unique_ptr<CertificateManager> cert_;
  std::unique_ptr<SystemProxyManager> system_;
  std::shared_ptr<ProcessResolver> resolver_;
  std::unique_ptr<httpx::Client> transport_;
  SourceStore sources_;
  EmitFunc emit_;
  std::unique_ptr<Sessions> sessions_;
  // The TLS set-up of recently intercepted hosts, by host; rebuilt when the
  // manager answers a new certificate for the host, the least recently
  // used dropped beyond the manager's in-memory count.
  struct TLSEntry {
    HostCertificatePtr cert;
    std::shared_ptr<const httpx::TLSServerConfig> config;
    uint64_t used = 0;
  };
  base::Mutex tls_mu_;
  std::map<std::string, TLSEntry> tls_configs_ GUARDED_BY(tls_mu_);
  uint64_t tls_tick_ GUARDED_BY(tls_mu_) = 0;
  std::shared_ptr<const httpx::TLSClientConfig> upgrade_tls_;
  bool closed_ GUARDED_BY(mu_) = false;
  Limits limits_;
  // The running listener of each mode, for the connection count a CONNECT
  // is admitted against; set while the mode runs.
  std::atomic<httpx::Server*> app_server_{nullptr};
  std::atomic<httpx::Server*> browser_server_{nullptr};
  // Marks this proxy in the Via header of every request it forwards.
  std::string via_token_;
};

}  // namespace quillon::capture
