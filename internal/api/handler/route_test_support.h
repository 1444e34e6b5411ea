// For handler tests: handler families served on 127.0.0.1 below /api/v1,
// and a client that reads their answers' envelopes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/base/json.h"
#include "common/httpx/client.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "internal/api/handler/family.h"

namespace quillon::handler::testing {

class RouteServer {
 public:
  // Registers each family below /api/v1; extra may add routes of its own
  // (a remote side the handler talks to) before the server starts.
  explicit RouteServer(std::initializer_list<Family*> families,
                       const std::function<void(httpx::Router&)>& extra = nullptr) {
    auto router = std::make_shared<httpx::Router>();
    auto& api = router->Group("/api/v1");
    for (Family* family : families) family->Register(api);
    if (extra) extra(*router);
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }

  const std::string& addr() const { return server_->addr(); }
  std::string url(std::string_view path) const { return server_->url(path); }

  // The envelope of a POST to /api/v1 + path. An answer other than 200 or
  // one that is no JSON fails the test (and yields null).
  base::OrderedJson Post(const std::string& path, const std::string& body,
                         const std::string& content_type = "application/json", const std::string& lang = "") {
    httpx::ClientRequest req;
    req.method = "POST";
    req.headers.Set("Content-Type", content_type);
    req.body = body;
    return Envelope(std::move(req), path, lang);
  }

  // The envelope of a GET of /api/v1 + path, with the same checks.
  base::OrderedJson Get(const std::string& path, const std::string& lang = "") {
    return Envelope(httpx::ClientRequest{}, path, lang);
  }

 private:
  base::OrderedJson Envelope(httpx::ClientRequest req, const std::string& path, const std::string& lang) {
    req.url = server_->url("/api/v1" + path);
    if (!lang.empty()) req.headers.Set("Accept-Language", lang);
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp) << path;
    if (!resp) return nullptr;
    EXPECT_EQ(resp->status, 200) << path << " " << resp->body;
    auto parsed = base::ParseOrderedJson(resp->body);
    EXPECT_TRUE(parsed) << resp->body;
    return parsed ? *parsed : base::OrderedJson();
  }

  std::unique_ptr<httpx::testing::TestServer> server_;
  httpx::Client client_;
};

}  // namespace quillon::handler::testing
