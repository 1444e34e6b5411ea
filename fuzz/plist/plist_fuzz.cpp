// The property-list reader and the trust-record rules over arbitrary bytes:
// what `plutil` prints is read without trusting it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pkg/capture/darwin_trust.h"
#include "internal/pkg/capture/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = quillon::capture::DecodePlist(input);
  if (value && value->kind == "data") (void)quillon::capture::DecodePlistData(*value);
  (void)quillon::capture::DarwinTrustRecordAllowsSSL(input);
  return 0;
}
