/*
 * Checks route matching and registration on a bare Router, without a connection or a request. The
 * first test registers a set of routes and compares Resolve with a table of paths; the second
 * reads back the joined patterns through Routes. No handler is ever run, so empty lambdas are
 * enough.
 */
#include "common/httpx/router.h"

#include <gtest/gtest.h>

namespace quillon::httpx {
namespace {

TEST(Router, ResolvesStaticParamAndCatchAllRoutes) {
  Router r;
  auto h = [](Request&, ResponseWriter&) {};
  r.GET("/api/v1/healthy", h);
  r.GET("/api/v1/plugins/:id/advancedSettings", h);
  r.GET("/api/v1/capture/sources", h);
  r.DELETE("/api/v1/capture/sources", h);
  r.DELETE("/api/v1/capture/sources/:id", h);
  r.PATCH("/api/v1/capture/sources/:id/meta", h);
  r.GET("/stream/*filepath", h);
  // This route and the next overlap on purpose: "/a/static/y" enters the static branch, finds no
  // "y" there and has to back up to ":p".
  r.GET("/a/static/x", h);
  r.GET("/a/:p/y", h);
  r.GET("/", h);
  r.Any("/mcp", h);

  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // "" = no route
    const char* params;   // "k=v;k=v"
  } cases[] = {
      {"GET", "/api/v1/healthy", "/api/v1/healthy", ""},
      {"POST", "/api/v1/healthy", "", ""},
      {"HEAD", "/api/v1/healthy", "", ""},
      {"GET", "/api/v1/healthy/", "", ""},
      {"GET", "/api/v1/plugins/abc/advancedSettings", "/api/v1/plugins/:id/advancedSettings", "id=abc"},
      {"GET", "/api/v1/plugins//advancedSettings", "", ""},
      {"DELETE", "/api/v1/capture/sources", "/api/v1/capture/sources", ""},
      {"DELETE", "/api/v1/capture/sources/s1", "/api/v1/capture/sources/:id", "id=s1"},
      {"PATCH", "/api/v1/capture/sources/s1/meta", "/api/v1/capture/sources/:id/meta", "id=s1"},
      {"GET", "/stream/a b/c.mp4", "/stream/*filepath", "filepath=/a b/c.mp4"},
      {"GET", "/stream/", "/stream/*filepath", "filepath=/"},
      {"GET", "/stream", "", ""},
      // A static segment that leads nowhere falls back to the parameter.
      {"GET", "/a/static/y", "/a/:p/y", "p=static"},
      {"GET", "/a/static/x", "/a/static/x", ""},
      {"GET", "/", "/", ""},
      {"DELETE", "/mcp", "/mcp", ""},
      {"CONNECT", "", "", ""},
      {"GET", "*", "", ""},
  };
  for (const auto& c : cases) {
    // Resolve appends to the vector, so each case starts with a fresh one.
    std::vector<std::pair<std::string, std::string>> params;
    const Route& route = r.Resolve(c.method, c.path, params);
    EXPECT_EQ(route.pattern, c.pattern) << c.method << " " << c.path;
    std::string got;
    // Joining all pairs also exposes a parameter left behind by an abandoned branch.
    for (const auto& [k, v] : params) got += (got.empty() ? "" : ";") + k + "=" + v;
    EXPECT_EQ(got, c.params) << c.method << " " << c.path;
  }
}

TEST(Router, GroupsJoinPathsAndKeepRegistrationOrder) {
  Router r;
  auto h = [](Request&, ResponseWriter&) {};
  auto& api = r.Group("/api/v1");
  api.GET("/healthy", h);
  // "tasks" has no leading slash, so this covers the slash that joining has to add.
  api.Group("tasks").POST("/list", h);
  r.Any("/mcp", h);
  auto routes = r.Routes();
  // Stops the test before the indexing below could run past the end; with the nine from Any there
  // are eleven routes.
  ASSERT_GE(routes.size(), 3u);
  EXPECT_EQ(routes[0], (std::pair<std::string, std::string>{"GET", "/api/v1/healthy"}));
  EXPECT_EQ(routes[1], (std::pair<std::string, std::string>{"POST", "/api/v1/tasks/list"}));
  EXPECT_EQ(routes[2].second, "/mcp");
}

}  // namespace
}  // namespace quillon::httpx
