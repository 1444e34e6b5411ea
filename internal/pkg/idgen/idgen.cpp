#include "internal/pkg/idgen/idgen.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillon::idgen {

namespace {

// Bytes at or above this bound are thrown away, so that byte % 62 is
// uniform: 248 = 4 * 62 is the largest multiple of 62 that fits in a byte.
constexpr unsigned kAcceptBelow = 256 - 256 % kAlphabet.size();

void FillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // Without a working random source no safe identifier can be made.
      std::fprintf(stderr, "idgen: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
  }
}

}  // namespace

std::string Generate() {
  std::string id;
  id.reserve(kLength);
  unsigned char buf[32];
  while (id.size() < kLength) {
    FillRandom(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= kAcceptBelow) continue;
      id.push_back(kAlphabet[b % kAlphabet.size()]);
      if (id.size() == kLength) break;
    }
  }
  return id;
}

}  // namespace quillon::idgen
