// For tests and benchmarks: a small HTTPS server on 127.0.0.1 that presents
// a host certificate from the certificate manager and answers every request
// with a fixed page.
#pragma once

#include <memory>
#include <string>

#include "internal/pkg/capture/certificate_manager.h"

namespace quillon::capture::testing {

inline constexpr std::string_view kTestPageText = "quillon-capture-page-ok";

class TLSTestServer {
 public:
  // Serves cert until destroyed; Port() is 0 when it could not start.
  explicit TLSTestServer(const HostCertificate& cert);
  ~TLSTestServer();
  TLSTestServer(const TLSTestServer&) = delete;
  TLSTestServer& operator=(const TLSTestServer&) = delete;

  int Port() const;
  // The number of completed TLS handshakes so far.
  int Handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::capture::testing
