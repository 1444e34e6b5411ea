/*
 * Registers /healthy, which answers with the fixed string "OK" as data and looks at no state.
 */
#include "internal/api/handler/system_handler.h"

#include "internal/api/handler/response.h"

namespace quillon::handler {

void SystemHandler::HealthCheck(httpx::Request&, httpx::ResponseWriter& w) { OK(w, "OK"); }

void SystemHandler::Register(httpx::RouterGroup& group) {
  group.GET("/healthy", Route(this, &SystemHandler::HealthCheck));
}

}  // namespace quillon::handler
