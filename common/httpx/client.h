// The HTTP client every outgoing request goes through: time-outs, redirect
// limits, per-request headers, streaming bodies both ways, a connection
// pool per Client, cancellation through a context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/httpx/headers.h"

namespace quillon::httpx {

// "unsupported protocol scheme": the client speaks http and https only, for
// the first request and for every redirect (a page must not make the engine
// read local files through file:// or write raw bytes to local ports
// through gopher://).
const base::Error& ErrUnsupportedScheme();

// Kinds of transport failure a request's error wraps, so callers can tell
// the user why without reading the text: the host name did not resolve,
// the connection was refused, the server's certificate did not verify, the
// TLS handshake failed otherwise, or the server did not answer in time.
const base::Error& ErrHostNotFound();
const base::Error& ErrConnectionRefused();
const base::Error& ErrCertificateNotTrusted();
const base::Error& ErrTLSHandshake();
const base::Error& ErrNoAnswer();

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; "Host" replaces the URL's host
  std::string body;
  // Streams the body instead of `body`: returns the next piece's size, 0
  // at the end. Such a body cannot be sent again, so 307/308 redirects of
  // it are answered to the caller as they are.
  std::function<base::Result<size_t>(char* buf, size_t n)> body_reader;
  std::optional<uint64_t> body_length;  // for body_reader; none: chunked
  base::ContextPtr ctx;                 // ends the exchange when done; none: never
};

struct ClientResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Headers headers;
  std::string body;        // filled by Do, not by Stream
  bool truncated = false;  // Do stopped at its byte limit
  std::string url;         // the URL that answered, after redirects
};

// One step of a redirect chain, shown to ClientOptions::redirect_policy
// before it is followed.
struct RedirectStep {
  int status = 0;
  std::string from;     // the URL that answered with the redirect
  std::string to;       // the absolute URL it points to
  int followed = 0;     // redirects followed before this one
  std::string& method;  // of the next request (may be changed)
  Headers& headers;     // of the next request (may be changed)
};

struct ClientOptions {
  // The whole exchange, redirects and body included; 0: no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30000};
  // Redirects followed at most; one more fails the request with
  // "stopped after N redirects". Negative: none followed, the 3xx answer is
  // returned.
  int max_redirects = 10;
  // Decides about each redirect after the built-in rules (method change on
  // 301/302/303, credentials dropped when the host changes); an error stops
  // the request with it.
  std::function<base::Status(RedirectStep&)> redirect_policy;
  // The proxy: empty and use_environment_proxy set means http_proxy /
  // https_proxy / no_proxy from the environment; use_environment_proxy
  // false with an empty proxy means no proxy at all.
  bool use_environment_proxy = true;
  std::string proxy;
  bool verify_tls = true;
  // A PEM bundle that replaces the system's roots for verifying servers;
  // empty: the system's.
  std::string ca_file;
  // A folder of hashed root certificates (as c_rehash makes them) used
  // beside ca_file; empty: none beyond libcurl's own.
  std::string ca_dir;
  std::chrono::seconds max_idle_connection_age{90};
  std::chrono::milliseconds expect_continue_timeout{1000};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer's body, at most max_body bytes
  // (the rest is not read and `truncated` is set).
  base::Result<ClientResponse> Do(const ClientRequest& req,
                                  uint64_t max_body = std::numeric_limits<uint64_t>::max()) const;

  // Sends the request and hands the final answer's head to on_head, then
  // its body piece by piece to on_body. An error from either stops the
  // exchange and is returned.
  base::Result<ClientResponse> Stream(const ClientRequest& req,
                                      const std::function<base::Status(const ClientResponse&)>& on_head,
                                      const std::function<base::Status(std::string_view)>& on_body) const;

  base::Result<ClientResponse> Get(const base::ContextPtr& ctx, std::string_view url) const;
  base::Result<ClientResponse> Head(const base::ContextPtr& ctx, std::string_view url) const;
  base::Result<ClientResponse> Post(const base::ContextPtr& ctx, std::string_view url, std::string_view content_type,
                                    std::string body) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::httpx
