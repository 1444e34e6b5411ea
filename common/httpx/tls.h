// TLS over a Conn, on OpenSSL: the server side of an intercepted
// connection (so the server frame serves the requests inside it) and a
// client side for tools and tests that speak TLS over a tunnel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/httpx/conn.h"

namespace quillon::httpx {

// A certificate chain (leaf first) and its private key, both PEM.
struct TLSCertificate {
  std::string chain_pem;
  std::string key_pem;
};

// A ready server configuration for one certificate: TLS 1.2 at least, no
// application-protocol negotiation (clients speak HTTP/1.1 inside). Made
// once per certificate and shared by every connection that presents it.
class TLSServerConfig;
base::Result<std::shared_ptr<const TLSServerConfig>> NewTLSServerConfig(const TLSCertificate& cert);

// A client configuration: peers verified against the system's trusted
// roots and, when given, the roots in ca_file (PEM); verify false skips the
// check.
class TLSClientConfig;
base::Result<std::shared_ptr<const TLSClientConfig>> NewTLSClientConfig(std::string_view ca_file, bool verify = true);

class TLSConn : public Conn {
 public:
  // Runs the handshake; the connection's deadlines apply.
  virtual base::Status Handshake() = 0;
  // The server name the client asked for, empty when none (server side).
  virtual std::string ServerName() const = 0;
};

// The server side over inner. Bytes in `buffered` were read from the peer
// before the takeover and are taken before inner's own. Reads and writes
// may run on two threads at once (a tunnel copying both ways).
std::unique_ptr<TLSConn> NewTLSServerConn(std::unique_ptr<Conn> inner, std::string buffered,
                                          std::shared_ptr<const TLSServerConfig> config);

// The client side over inner; server_name goes out as SNI and is the name
// the peer's certificate must carry.
std::unique_ptr<TLSConn> NewTLSClientConn(std::unique_ptr<Conn> inner, std::string server_name,
                                          std::shared_ptr<const TLSClientConfig> config);

}  // namespace quillon::httpx
