#include "player/internal/http/request_id.h"

#include <openssl/rand.h>

#include <random>

namespace quillon::player::http {

std::string NewUUIDv4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (unsigned char& x : b) x = static_cast<unsigned char>(rd());
  }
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
