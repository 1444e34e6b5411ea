// Host names from CONNECT lines are outside input: whatever the bytes, the
// name a certificate and its files get stays one plain file name of the
// usual characters.
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/pkg/capture/certificate_manager.h"

QUILLON_FUZZ_TARGET(capture_host) {
  std::string_view input = data;
  auto name = quillon::capture::HostCertificateName(input);
  (void)quillon::capture::NormalizeHostname(input);
  if (!name) return;
  const std::string& n = *name;
  if (n.empty() || n.size() > 253 || n == "." || n == "..") std::abort();
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) std::abort();
  }
  return;
}
