// The plugin routes below /api/v1/plugins.
#pragma once

#include <cstdint>

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "common/httpx/router.h"
#include "internal/api/handler/family.h"
#include "internal/service/plugin_service.h"

namespace quillon::handler {

// Largest body of plugins/import, the one upload route.
inline constexpr uint64_t kMaxPluginUploadBytes = uint64_t{512} << 20;

// The options plugins/import is registered with: its own body limit, and
// the body handed over piece by piece.
httpx::RouteOptions PluginImportRouteOptions();

class PluginHandler final : public Family {
 public:
  explicit PluginHandler(service::PluginService* service) : service_(service) {}
  // Registers the family's routes on the /api/v1 group.
  void Register(httpx::RouterGroup& group) override;

  void List(httpx::Request& req, httpx::ResponseWriter& w);
  void Import(httpx::Request& req, httpx::ResponseWriter& w);
  void Delete(httpx::Request& req, httpx::ResponseWriter& w);
  void SetEnabled(httpx::Request& req, httpx::ResponseWriter& w);
  void UpdateRules(httpx::Request& req, httpx::ResponseWriter& w);
  void GetAdvancedSettings(httpx::Request& req, httpx::ResponseWriter& w);
  void UpdateAdvancedSettings(httpx::Request& req, httpx::ResponseWriter& w);

 private:
  service::PluginService* service_;
};

}  // namespace quillon::handler
