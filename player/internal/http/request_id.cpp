#include "player/internal/http/request_id.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace quillon::player::http {

namespace {

// Random bytes drawn from OpenSSL a batch at a time: one call per request
// costs more than the rest of a small answer. Each thread has its own
// batch, so no two requests ever share bytes.
class RandomBatch {
 public:
  void Take(unsigned char* out, size_t n) {
    if (used_ + n > sizeof(bytes_)) Refill();
    std::memcpy(out, bytes_ + used_, n);
    used_ += n;
  }

 private:
  void Refill() {
    if (RAND_bytes(bytes_, sizeof bytes_) != 1) {
      std::random_device rd;
      for (unsigned char& x : bytes_) x = static_cast<unsigned char>(rd());
    }
    used_ = 0;
  }

  unsigned char bytes_[512];
  size_t used_ = sizeof(bytes_);
};

}  // namespace

std::string NewUUIDv4() {
  thread_local RandomBatch batch;
  unsigned char b[16];
  batch.Take(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

httpx::Middleware RequestID() {
  return [](httpx::Request& req, httpx::ResponseWriter& w, httpx::Next& next) {
    std::string id(req.Header().Get("X-Request-ID"));
    if (id.empty()) id = NewUUIDv4();
    w.Header().Set("X-Request-ID", id);
    req.SetValue("X-Request-ID", std::move(id));
    next();
  };
}

}  // namespace quillon::player::http
