// The capture routes under /api/v1/capture: start, stop and status of both
// modes, the captured sources, and the capture certificate.
#pragma once

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "internal/api/handler/family.h"
#include "internal/pkg/capture/service.h"

namespace quillon::handler {

class CaptureHandler final : public Family {
 public:
  explicit CaptureHandler(capture::Service* service) : service_(service) {}

  // Registers the routes on the /api/v1 group.
  void Register(httpx::RouterGroup& api) override;

  void Start(httpx::Request& req, httpx::ResponseWriter& w);
  void Stop(httpx::Request& req, httpx::ResponseWriter& w);
  void Status(httpx::Request& req, httpx::ResponseWriter& w);
  void StartBrowser(httpx::Request& req, httpx::ResponseWriter& w);
  void StopBrowser(httpx::Request& req, httpx::ResponseWriter& w);
  void BrowserStatus(httpx::Request& req, httpx::ResponseWriter& w);
  void Sources(httpx::Request& req, httpx::ResponseWriter& w);
  void UpsertSource(httpx::Request& req, httpx::ResponseWriter& w);
  void UpdateSourceMeta(httpx::Request& req, httpx::ResponseWriter& w);
  void ClearSources(httpx::Request& req, httpx::ResponseWriter& w);
  void DeleteSource(httpx::Request& req, httpx::ResponseWriter& w);
  void InstallCertificate(httpx::Request& req, httpx::ResponseWriter& w);
  void UninstallCertificate(httpx::Request& req, httpx::ResponseWriter& w);
  // The CA certificate as a PEM file, to install by hand elsewhere.
  void DownloadCertificate(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  capture::Service* service_;
};

}  // namespace quillon::handler
