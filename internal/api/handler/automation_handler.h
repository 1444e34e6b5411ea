// The automation routes below /api/v1/automation: capabilities, download and
// processing starts, and job polling and cancelling.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "common/httpx/router.h"
#include "internal/api/handler/family.h"
#include "internal/service/automation_service.h"

namespace quillon::handler {

class AutomationHandler final : public Family {
 public:
  explicit AutomationHandler(service::MediaAutomation* automation) : automation_(automation) {}

  // The five routes on group (the /api/v1 group, whose API-key check
  // applies).
  void Register(httpx::RouterGroup& group) override;

  void Capabilities(httpx::Request& req, httpx::ResponseWriter& w);
  void StartDownload(httpx::Request& req, httpx::ResponseWriter& w);
  void StartProcess(httpx::Request& req, httpx::ResponseWriter& w);
  void GetJob(httpx::Request& req, httpx::ResponseWriter& w);
  void CancelJob(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  service::MediaAutomation* automation_;
};

}  // namespace quillon::handler
