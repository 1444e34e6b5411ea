#include "internal/pkg/idgen/idgen.h"

#include "common/base/random.h"

namespace quillon::idgen {

namespace {

// Bytes at or above this bound are thrown away, so that byte % 62 is
// uniform: 248 = 4 * 62 is the largest multiple of 62 that fits in a byte.
constexpr unsigned kAcceptBelow = 256 - 256 % kAlphabet.size();

}  // namespace

std::string Generate() {
  std::string id;
  id.reserve(kLength);
  unsigned char buf[32];
  while (id.size() < kLength) {
    base::MustRandomBytes(buf);
    for (unsigned char b : buf) {
      if (b >= kAcceptBelow) continue;
      id.push_back(kAlphabet[b % kAlphabet.size()]);
      if (id.size() == kLength) break;
    }
  }
  return id;
}

}  // namespace quillon::idgen
