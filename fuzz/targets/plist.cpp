// The property-list reader and the trust-record rules over arbitrary bytes:
// what `plutil` prints is read without trusting it.
#include "fuzz/fuzz_target.h"
#include "internal/pkg/capture/darwin_trust.h"
#include "internal/pkg/capture/plist.h"

QUILLON_FUZZ_TARGET(plist) {
  auto value = quillon::capture::DecodePlist(data);
  if (value && value->kind == "data") (void)quillon::capture::DecodePlistData(*value);
  (void)quillon::capture::DarwinTrustRecordAllowsSSL(data);
}
