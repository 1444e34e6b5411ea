// What every handler family shares: registering its own routes on the
// /api/v1 group it is given, so the server only decides the order of the
// families and never names a route itself.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "common/httpx/router.h"

namespace quillon::handler {

class Family {
 public:
  virtual ~Family() = default;
  // Adds the family's routes to group; the group's middleware (the API-key
  // check included) applies to every one of them.
  virtual void Register(httpx::RouterGroup& group) = 0;
};

// A route handler that calls method on h; h must outlive the router.
template <class H>
httpx::Handler Route(H* h, void (H::*method)(httpx::Request&, httpx::ResponseWriter&)) {
  return [h, method](httpx::Request& req, httpx::ResponseWriter& w) { (h->*method)(req, w); };
}

}  // namespace quillon::handler
