// Test certificates: a throw-away CA that issues server certificates for
// names and addresses on this machine (EC P-256, quick to make).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/httpx/tls.h"

namespace quillon::httpx::testing {

class TestCA {
 public:
  explicit TestCA(const std::string& common_name = "Quillon Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPEM() const;
  // A leaf for the DNS names and IP addresses, chain = leaf then CA.
  TLSCertificate Issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::httpx::testing
