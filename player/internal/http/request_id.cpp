/*
 * Settles the identifier before calling next(), so later handlers find it on the request and the
 * header is set before they answer.
 */
#include "player/internal/http/request_id.h"

#include "common/base/random.h"

namespace quillon::player::http {

httpx::Middleware RequestID() {
  return [](httpx::Request& req, httpx::ResponseWriter& w, httpx::Next& next) {
    std::string id(req.Header().Get("X-Request-ID"));
    if (id.empty()) id = base::NewUUID();
    w.Header().Set("X-Request-ID", id);
    req.SetValue("X-Request-ID", std::move(id));
    next();
  };
}

}  // namespace quillon::player::http
