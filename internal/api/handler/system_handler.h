// The health route.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/config/config.h"

namespace quillon::handler {

class SystemHandler {
 public:
  explicit SystemHandler(config::AppConfig* cfg) : cfg_(cfg) {}
  // "data": "OK".
  void HealthCheck(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  config::AppConfig* cfg_;
};

}  // namespace quillon::handler
