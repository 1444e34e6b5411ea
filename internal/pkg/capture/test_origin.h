// For tests and benchmarks: an nginx origin on 127.0.0.1 over HTTP and
// HTTPS (its certificate from a throw-away CA), serving files from a
// temporary folder.
#pragma once

#include <memory>
#include <string>

#include "common/base/temp_dir.h"
#include "common/httpx/tls_testing.h"
#include "common/procx/procx.h"

namespace quillon::capture::testing {

class NginxOrigin {
 public:
  // Starts nginx; ok() is false (with why()) when it could not.
  NginxOrigin();
  ~NginxOrigin();

  bool ok() const { return child_ != nullptr; }
  const std::string& why() const { return why_; }
  // Writes a file below the document root.
  void Put(const std::string& path, const std::string& bytes);
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string http_url(const std::string& path) const;
  // Over HTTPS the origin's name is "localhost".
  std::string https_url(const std::string& path) const;
  // The origin CA alone, and a bundle of the system's roots and it.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& bundle_file() const { return bundle_file_; }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  quillon::testing::TempDir dir_;
  httpx::testing::TestCA ca_{"Quillon Test Origin CA"};
  std::unique_ptr<procx::Child> child_;
  int http_port_ = 0;
  int https_port_ = 0;
  std::string ca_file_;
  std::string bundle_file_;
  std::string why_;
};

// Random bytes, the same for the same seed.
std::string Bytes(size_t n, unsigned seed);
// SHA-256 of bytes in hexadecimal.
std::string Digest(const std::string& bytes);
// Waits until a TCP connection to 127.0.0.1:port succeeds, at most 10 s.
bool WaitListening(int port);

}  // namespace quillon::capture::testing
