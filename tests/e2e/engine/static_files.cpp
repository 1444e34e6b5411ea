#include "tests/e2e/engine/static_files.h"

#include "common/httpx/router.h"
#include "common/httpx/static.h"
#include "common/httpx/test_support.h"

namespace quillon::e2e {

StaticFiles::StaticFiles(std::filesystem::path root) {
  auto router = std::make_shared<httpx::Router>();
  auto serve = [root](httpx::Request& req, httpx::ResponseWriter& w) {
    httpx::ServeFile(req, w, (root / std::string(req.Param("path")).substr(1)).string());
  };
  router->GET("/*path", serve);
  router->HEAD("/*path", serve);
  server_ = std::make_unique<httpx::testing::TestServer>(router);
}

StaticFiles::~StaticFiles() = default;

std::string StaticFiles::URL(const std::string& path) const { return server_->url("/" + path); }

}  // namespace quillon::e2e
