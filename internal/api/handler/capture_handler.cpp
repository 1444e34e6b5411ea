#include "internal/api/handler/capture_handler.h"

#include <chrono>

#include "common/httpx/bind.h"
#include "common/httpx/static.h"
#include "internal/api/handler/response.h"
#include "internal/pkg/apperror/apperror.h"

namespace quillon::handler {
namespace {

void Fail(const httpx::Request& req, httpx::ResponseWriter& w, const base::Error& err) {
  AppErrorMessage(req, w, apperror::kInvalidParams, err.Message(), err);
}

// Start and stop get the request's context, limited to 5 seconds.
template <class F>
void WithDeadline(const httpx::Request& req, httpx::ResponseWriter& w, F op) {
  auto [ctx, cancel] = base::WithTimeout(req.Context(), std::chrono::seconds(5));
  auto r = op(ctx);
  cancel();
  if (!r) return Fail(req, w, r.error());
  OK(w, capture::ToJson(*r));
}

}  // namespace

void CaptureHandler::Register(httpx::RouterGroup& api) {
  httpx::RouterGroup& g = api.Group("/capture");
  g.POST("/start", Route(this, &CaptureHandler::Start));
  g.POST("/stop", Route(this, &CaptureHandler::Stop));
  g.GET("/status", Route(this, &CaptureHandler::Status));
  g.POST("/browser/start", Route(this, &CaptureHandler::StartBrowser));
  g.POST("/browser/stop", Route(this, &CaptureHandler::StopBrowser));
  g.GET("/browser/status", Route(this, &CaptureHandler::BrowserStatus));
  g.GET("/sources", Route(this, &CaptureHandler::Sources));
  g.POST("/sources", Route(this, &CaptureHandler::UpsertSource));
  g.PATCH("/sources/:id/meta", Route(this, &CaptureHandler::UpdateSourceMeta));
  g.DELETE("/sources", Route(this, &CaptureHandler::ClearSources));
  g.DELETE("/sources/:id", Route(this, &CaptureHandler::DeleteSource));
  g.POST("/certificate/install", Route(this, &CaptureHandler::InstallCertificate));
  g.POST("/certificate/uninstall", Route(this, &CaptureHandler::UninstallCertificate));
  g.GET("/certificate/download", Route(this, &CaptureHandler::DownloadCertificate));
}

void CaptureHandler::Start(httpx::Request& req, httpx::ResponseWriter& w) {
  WithDeadline(req, w, [this](const base::ContextPtr& ctx) { return service_->StartApp(ctx); });
}
void CaptureHandler::Stop(httpx::Request& req, httpx::ResponseWriter& w) {
  WithDeadline(req, w, [this](const base::ContextPtr& ctx) { return service_->StopApp(ctx); });
}
void CaptureHandler::StartBrowser(httpx::Request& req, httpx::ResponseWriter& w) {
  WithDeadline(req, w, [this](const base::ContextPtr& ctx) { return service_->StartBrowser(ctx); });
}
void CaptureHandler::StopBrowser(httpx::Request& req, httpx::ResponseWriter& w) {
  WithDeadline(req, w, [this](const base::ContextPtr& ctx) { return service_->StopBrowser(ctx); });
}

void CaptureHandler::Status(httpx::Request&, httpx::ResponseWriter& w) {
  OK(w, capture::ToJson(service_->AppStatus()));
}
void CaptureHandler::BrowserStatus(httpx::Request&, httpx::ResponseWriter& w) {
  OK(w, capture::ToJson(service_->BrowserStatus()));
}

void CaptureHandler::Sources(httpx::Request& req, httpx::ResponseWriter& w) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& s : service_->Sources(req.Query("mode"))) list.push_back(capture::ToJson(s));
  OK(w, std::move(list));
}

void CaptureHandler::UpsertSource(httpx::Request& req, httpx::ResponseWriter& w) {
  if (auto st = httpx::CheckJSONBodyType(req); !st) return Fail(req, w, st.error());
  auto source = capture::SourceFromJson(req.Body());
  if (!source) return Fail(req, w, source.error());
  auto stored = service_->UpsertSource(std::move(*source));
  if (!stored) return Fail(req, w, stored.error());
  OK(w, capture::ToJson(stored->source));
}

void CaptureHandler::UpdateSourceMeta(httpx::Request& req, httpx::ResponseWriter& w) {
  if (auto st = httpx::CheckJSONBodyType(req); !st) return Fail(req, w, st.error());
  auto meta = capture::SourceMetaFromJson(req.Body());
  if (!meta) return Fail(req, w, meta.error());
  auto updated = service_->UpdateSourceMeta(req.Param("id"), *meta);
  if (!updated) return Fail(req, w, capture::ErrSourceNotFound());
  OK(w, capture::ToJson(*updated));
}

void CaptureHandler::ClearSources(httpx::Request& req, httpx::ResponseWriter& w) {
  base::Json data = base::Json::object();
  data["deleted"] = service_->ClearSources(req.Query("mode"));
  OK(w, base::OrderedJson(data));
}

void CaptureHandler::DeleteSource(httpx::Request& req, httpx::ResponseWriter& w) {
  base::Json data = base::Json::object();
  data["deleted"] = service_->DeleteSource(req.Param("id"));
  OK(w, base::OrderedJson(data));
}

void CaptureHandler::InstallCertificate(httpx::Request& req, httpx::ResponseWriter& w) {
  auto r = service_->InstallCertificate();
  if (!r) return Fail(req, w, r.error());
  OK(w, capture::ToJson(*r));
}

void CaptureHandler::UninstallCertificate(httpx::Request& req, httpx::ResponseWriter& w) {
  auto r = service_->UninstallCertificate();
  if (!r) return Fail(req, w, r.error());
  OK(w, capture::ToJson(*r));
}

void CaptureHandler::DownloadCertificate(httpx::Request& req, httpx::ResponseWriter& w) {
  auto path = service_->CACertificatePath();
  if (!path && base::Is(path.error(), capture::ErrNoCACertificate())) {
    httpx::WriteText(w, 404, "no capture certificate authority yet: start capture or install the certificate first\n");
    return;
  }
  if (!path) return Fail(req, w, path.error());
  w.Header().Set("Content-Type", "application/x-x509-ca-cert");
  w.Header().Set("Content-Disposition", "attachment; filename=\"quillon-app-capture-ca.crt\"");
  httpx::ServeFile(req, w, *path);
}

}  // namespace quillon::handler
