/*
 * Draws random bytes from OpenSSL and writes them as UUIDs and hex strings. NewUUID and RandomHex
 * take theirs from a batch held per thread, which needs no lock and spares a library call for each
 * small request. RandomBytes returns an error on failure, while the other paths abort the process,
 * so weaker bytes are not used instead.
 */
#include "common/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillon::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bumped in a forked child, so that a batch inherited from the parent is never
// handed out again by the child.
std::atomic<unsigned> fork_generation{0};

// The child starts with only the thread that forked, so relaxed ordering is enough.
void AfterForkInChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

[[noreturn]] void DieWithoutRandom(const Error& err) {
  std::fprintf(stderr, "quillon: no secure random source: %s\n", err.Message().c_str());
  std::abort();
}

class RandomBatch {
 public:
  void Take(unsigned char* out, size_t n) {
    unsigned gen = fork_generation.load(std::memory_order_relaxed);
    // Refills after a fork or when the rest is too short; 512 bytes serve 32 UUIDs. n must not
    // exceed 512, since a refill provides no more than that.
    if (gen != generation_ || used_ + n > sizeof(bytes_)) Refill(gen);
    std::memcpy(out, bytes_ + used_, n);
    // Bytes handed out are not kept around for a later reader of memory.
    std::memset(bytes_ + used_, 0, n);
    used_ += n;
  }

 private:
  void Refill(unsigned gen) {
    MustRandomBytes(bytes_);
    used_ = 0;
    generation_ = gen;
  }

  unsigned char bytes_[512];
  // Starts as used up, so the first Take fills the batch.
  size_t used_ = sizeof(bytes_);
  unsigned generation_ = 0;
};

RandomBatch& ThreadBatch() {
  // The static registers the fork handler once per process, before a batch is first filled.
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0; }();
  (void)registered;
  thread_local RandomBatch batch;
  return batch;
}

}  // namespace

Status RandomBytes(std::span<unsigned char> buf) {
  // RAND_bytes takes an int count; larger requests go in pieces.
  while (!buf.empty()) {
    size_t n = buf.size() < static_cast<size_t>(INT_MAX) ? buf.size() : static_cast<size_t>(INT_MAX);
    if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      char text[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      return Fail(std::string("read random bytes: ") + text);
    }
    buf = buf.subspan(n);
  }
  return Ok();
}

void MustRandomBytes(std::span<unsigned char> buf) {
  if (auto st = RandomBytes(buf); !st) DieWithoutRandom(st.error());
}

std::string NewUUID() {
  unsigned char b[16];
  ThreadBatch().Take(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string RandomHex(size_t n) {
  std::string out;
  out.reserve(2 * n);
  // Going in pieces of up to 64 bytes keeps each Take within the batch, whatever n is.
  unsigned char chunk[64];
  while (n > 0) {
    size_t take = n < sizeof chunk ? n : sizeof chunk;
    ThreadBatch().Take(chunk, take);
    for (size_t i = 0; i < take; ++i) {
      out += kHex[chunk[i] >> 4];
      out += kHex[chunk[i] & 15];
    }
    n -= take;
  }
  return out;
}

}  // namespace quillon::base
