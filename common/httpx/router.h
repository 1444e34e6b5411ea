// The router: route groups with their own middleware, path parameters
// (":id" one segment, "*filepath" the rest of the path), and an answer for
// requests that match no route.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpx/request.h"
#include "common/httpx/response.h"

namespace quillon::httpx {

using Handler = std::function<void(Request&, ResponseWriter&)>;
struct Route;

// Runs the rest of the chain; a middleware that does not call it ends the
// request there.
class Next {
 public:
  void operator()();

 private:
  friend class Router;
  Next(const Route* route, Request& req, ResponseWriter& w) : route_(route), req_(req), w_(w) {}
  const Route* route_;
  size_t index_ = 0;
  Request& req_;
  ResponseWriter& w_;
};

using Middleware = std::function<void(Request&, ResponseWriter&, Next&)>;

struct RouteOptions {
  // Largest body accepted (413 above); none: the server's limit.
  std::optional<uint64_t> max_body_bytes;
  // The handler reads the body itself with Request::ReadBody, piece by
  // piece, instead of getting it whole.
  bool stream_body = false;
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Middleware> middleware;
  Handler handler;
  RouteOptions options;
};

class Router;

class RouterGroup {
 public:
  RouterGroup(const RouterGroup&) = delete;
  RouterGroup& operator=(const RouterGroup&) = delete;

  // A group below this one; it starts with this group's middleware.
  RouterGroup& Group(std::string_view relative_path);
  // Adds middleware for the routes registered on this group from now on.
  RouterGroup& Use(Middleware mw);

  RouterGroup& Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o = {});
  RouterGroup& GET(std::string_view path, Handler h, RouteOptions o = {}) {
    return Handle("GET", path, std::move(h), o);
  }
  RouterGroup& POST(std::string_view path, Handler h, RouteOptions o = {}) {
    return Handle("POST", path, std::move(h), o);
  }
  RouterGroup& PUT(std::string_view path, Handler h, RouteOptions o = {}) {
    return Handle("PUT", path, std::move(h), o);
  }
  RouterGroup& PATCH(std::string_view path, Handler h, RouteOptions o = {}) {
    return Handle("PATCH", path, std::move(h), o);
  }
  RouterGroup& DELETE(std::string_view path, Handler h, RouteOptions o = {}) {
    return Handle("DELETE", path, std::move(h), o);
  }
  RouterGroup& HEAD(std::string_view path, Handler h, RouteOptions o = {}) {
    return Handle("HEAD", path, std::move(h), o);
  }
  RouterGroup& OPTIONS(std::string_view path, Handler h, RouteOptions o = {}) {
    return Handle("OPTIONS", path, std::move(h), o);
  }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  RouterGroup& Any(std::string_view path, Handler h, RouteOptions o = {});

 protected:
  RouterGroup(Router* router, std::string base, std::vector<Middleware> mw)
      : router_(router), base_(std::move(base)), middleware_(std::move(mw)) {}
  Router* router_;
  std::string base_;
  std::vector<Middleware> middleware_;
  friend class Router;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();

  // Middleware for every request, unmatched ones included (registered
  // before the routes and groups it should cover).
  Router& Use(Middleware mw);
  // The handler for requests that match no route (after the router's own
  // middleware). The default answers 404 "404 page not found".
  void NoRoute(Handler h, RouteOptions o = {});

  // The route for method and path with its parameters added to params, or
  // the no-route entry.
  const Route& Resolve(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>& params) const;
  // Runs a resolved route's chain.
  static void Run(const Route& route, Request& req, ResponseWriter& w);
  // Resolves and runs (for tests and nested use).
  void Serve(Request& req, ResponseWriter& w) const;

  // Registered routes in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  friend class RouterGroup;
  struct Node;
  void Add(const std::string& method, const std::string& path, std::vector<Middleware> mw, Handler h, RouteOptions o);
  std::deque<std::unique_ptr<RouterGroup>> groups_;
  std::deque<Route> routes_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
  Route no_route_;
  Handler no_route_handler_;
};

}  // namespace quillon::httpx
