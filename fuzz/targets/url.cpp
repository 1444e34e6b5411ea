// The URL parser: every URL the engine is handed (task URLs, request
// targets, redirects), parsed and printed again.
#include "common/netx/url.h"
#include "fuzz/fuzz_target.h"

QUILLON_FUZZ_TARGET(url) {
  auto u = quillon::netx::URL::Parse(data);
  if (!u) return;
  (void)quillon::netx::URL::Parse(u->String());
}
