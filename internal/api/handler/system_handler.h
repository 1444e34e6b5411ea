// The health route.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/config/config.h"

namespace quillon::handler {

class SystemHandler final : public Family {
 public:
  // The health answer needs nothing of the configuration.
  explicit SystemHandler(config::AppConfig*) {}
  // "data": "OK".
  void HealthCheck(httpx::Request& req, httpx::ResponseWriter& w);
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;
};

}  // namespace quillon::handler
