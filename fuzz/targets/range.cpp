// The Range header parser of the static-file responder (the player's video
// streams): every range it accepts lies inside the content.
#include <cstring>

#include "common/httpx/static.h"
#include "fuzz/fuzz_target.h"

QUILLON_FUZZ_TARGET(range) {
  // The first eight bytes pick the content size.
  uint64_t size = 0;
  if (data.size() >= 8) {
    std::memcpy(&size, data.data(), 8);
    data.remove_prefix(8);
  }
  size %= uint64_t{1} << 40;
  auto ranges = quillon::httpx::ParseRange(data, size);
  if (!ranges) return;
  for (const auto& r : *ranges) {
    QUILLON_FUZZ_CHECK(r.start <= size);
    QUILLON_FUZZ_CHECK(r.length <= size - r.start);
  }
}
