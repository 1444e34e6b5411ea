// GET /api/v1/events: the live event stream.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/api/sse/hub.h"

namespace quillon::handler {

// Forwards each request unchanged to the hub, which does all the streaming.
class EventHandler final : public Family {
 public:
  explicit EventHandler(sse::Hub* hub) : hub_(hub) {}
  void Stream(httpx::Request& req, httpx::ResponseWriter& w) { hub_->ServeHTTP(req, w); }
  // The route keeps a pointer to this handler, so the handler must outlive the router.
  void Register(httpx::RouterGroup& group) override { group.GET("/events", Route(this, &EventHandler::Stream)); }

 private:
  // Not owned; must outlive the handler.
  sse::Hub* hub_;
};

}  // namespace quillon::handler
