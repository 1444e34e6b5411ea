// GET /api/v1/events: the live event stream.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/sse/hub.h"

namespace quillon::handler {

class EventHandler {
 public:
  explicit EventHandler(sse::Hub* hub) : hub_(hub) {}
  void Stream(httpx::Request& req, httpx::ResponseWriter& w) { hub_->ServeHTTP(req, w); }

 private:
  sse::Hub* hub_;
};

}  // namespace quillon::handler
