// Host names from CONNECT lines are outside input: whatever the bytes, the
// name a certificate and its files get stays one plain file name of the
// usual characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pkg/capture/certificate_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto name = quillon::capture::HostCertificateName(input);
  (void)quillon::capture::NormalizeHostname(input);
  if (!name) return 0;
  const std::string& n = *name;
  if (n.empty() || n.size() > 253 || n == "." || n == "..") std::abort();
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) std::abort();
  }
  return 0;
}
