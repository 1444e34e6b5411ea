/*
 * Stores routes in one tree of path segments per HTTP method, finds the route for a request path
 * and runs its middleware and handler. Groups join their base path and copy their middleware into
 * each Route as it is registered, so a finished Route no longer depends on its group. The trees
 * point into the deque that owns the Routes. Resolve searches a tree and collects parameters, and
 * Next then steps through the chain. Nothing here locks, so registration must be over before other
 * threads resolve.
 */
#include "common/httpx/router.h"

#include <cstdio>
#include <cstdlib>

namespace quillon::httpx {

// One position in a path. A node whose route is null is only a step towards longer routes. A
// catch-all has no child node, since it ends the path.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* catch_all = nullptr;
  std::string catch_all_name;
  const Route* route = nullptr;
};

namespace {

// A bad route ends the process during registration, so Add needs no error result and no undo of a
// half-inserted path.
[[noreturn]] void BadRoute(const std::string& method, const std::string& path, const char* why) {
  std::fprintf(stderr, "httpx: cannot register %s %s: %s\n", method.c_str(), path.c_str(), why);
  std::abort();
}

// Puts exactly one slash at the joint when base ends in at most one: "/api/v1" and "tasks" give
// "/api/v1/tasks", "/a/" and "/b" give "/a/b". An empty rel returns base unchanged.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (!rel.starts_with("/")) out.push_back('/');
  out.append(rel);
  return out;
}

// Calls fn for each segment of "/a/b" ("a", "b"); "/" has one empty segment.
template <class Fn>
void ForEachSegment(std::string_view path, Fn fn) {
  // The path must begin with "/", which Add checks first. A trailing slash yields an empty last
  // segment, so "/a/" and "/a" are different routes.
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    fn(rest.substr(0, slash), slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
}

void DefaultNotFound(Request&, ResponseWriter& w) { WriteText(w, 404, "404 page not found"); }

}  // namespace

void Next::operator()() {
  if (index_ < route_->middleware.size()) {
    // The index moves on before the call, so when this middleware calls next it enters the
    // following entry and not itself again.
    const Middleware& mw = route_->middleware[index_++];
    mw(req_, w_, *this);
  } else if (index_ == route_->middleware.size()) {
    // Stepping past the end makes a further call do nothing, so the handler runs at most once per
    // chain.
    ++index_;
    if (route_->handler) route_->handler(req_, w_);
  }
}

RouterGroup& RouterGroup::Group(std::string_view relative_path) {
  // The child receives a copy of the middleware, so a later Use on the parent does not reach it.
  // The router owns the group, which keeps the returned reference valid as long as the router
  // lives.
  auto group = std::unique_ptr<RouterGroup>(new RouterGroup(router_, JoinPaths(base_, relative_path), middleware_));
  RouterGroup& ref = *group;
  router_->groups_.push_back(std::move(group));
  return ref;
}

RouterGroup& RouterGroup::Use(Middleware mw) {
  middleware_.push_back(std::move(mw));
  // The no-route entry holds its own copy of the middleware and has to be rebuilt to include the
  // new one.
  if (this == router_) router_->NoRoute(router_->no_route_handler_, router_->no_route_.options);
  return *this;
}

RouterGroup& RouterGroup::Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o) {
  router_->Add(std::string(method), JoinPaths(base_, path), middleware_, std::move(h), o);
  return *this;
}

RouterGroup& RouterGroup::Any(std::string_view path, Handler h, RouteOptions o) {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Handle(m, path, h, o);
  }
  return *this;
}

Router::Router() : RouterGroup(this, "", {}) { NoRoute(DefaultNotFound); }
// Defined here because destroying trees_ needs the complete Node type, which the header only
// declares.
Router::~Router() = default;

Router& Router::Use(Middleware mw) {
  RouterGroup::Use(std::move(mw));
  return *this;
}

void Router::NoRoute(Handler h, RouteOptions o) {
  no_route_handler_ = h ? std::move(h) : Handler(DefaultNotFound);
  // The empty pattern is how a caller can tell this entry from a registered route.
  no_route_ = Route{"", "", middleware_, no_route_handler_, o};
}

void Router::Add(const std::string& method, const std::string& path, std::vector<Middleware> mw, Handler h,
                 RouteOptions o) {
  if (path.empty() || path[0] != '/') BadRoute(method, path, "path must begin with '/'");
  Node* root = nullptr;
  for (auto& [m, node] : trees_) {
    if (m == method) root = node.get();
  }
  if (!root) {
    trees_.emplace_back(method, std::make_unique<Node>());
    root = trees_.back().second.get();
  }
  // A deque leaves existing elements in place when it grows at the end; a vector would move them
  // and break the Route pointers in the trees.
  routes_.push_back(Route{method, path, std::move(mw), std::move(h), o});
  const Route* route = &routes_.back();

  Node* node = root;
  bool done = false;
  ForEachSegment(path, [&](std::string_view seg, std::string_view rest) {
    if (done) return;
    if (seg.starts_with("*")) {
      if (!rest.empty()) BadRoute(method, path, "a catch-all parameter must be the last segment");
      if (node->catch_all) BadRoute(method, path, "the route is already registered");
      node->catch_all = route;
      node->catch_all_name = std::string(seg.substr(1));
      done = true;
      return;
    }
    if (seg.starts_with(":")) {
      std::string name(seg.substr(1));
      if (name.empty()) BadRoute(method, path, "a parameter needs a name");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        // A node has one parameter child with one name, so "/a/:id" and "/a/:name/x" cannot both
        // be registered.
        node->param_name = name;
      } else if (node->param_name != name) {
        BadRoute(method, path, "the parameter name conflicts with an existing route");
      }
      node = node->param.get();
      return;
    }
    for (auto& [key, child] : node->statics) {
      if (key == seg) {
        node = child.get();
        return;
      }
    }
    node->statics.emplace_back(std::string(seg), std::make_unique<Node>());
    node = node->statics.back().second.get();
  });
  if (done) return;
  if (node->route) BadRoute(method, path, "the route is already registered");
  node->route = route;
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Always returns a route. When nothing matches, params is left as it came in.
const Route& Router::Resolve(std::string_view method, std::string_view path, Params& params) const {
  if (path.empty() || path[0] != '/') return no_route_;
  const Node* root = nullptr;
  for (const auto& [m, node] : trees_) {
    if (m == method) root = node.get();
  }
  // A method without any route ends in the no-route entry, just as an unknown path does.
  if (!root) return no_route_;

  // Depth-first with backtracking: static segments before a parameter
  // before a catch-all.
  struct Matcher {
    Params& params;
    const Route* Match(const Node* node, std::string_view rest) {
      // rest is the path from the "/" before the next segment.
      std::string_view tail = rest.substr(1);
      size_t slash = tail.find('/');
      std::string_view seg = tail.substr(0, slash);
      std::string_view next = slash == std::string_view::npos ? std::string_view() : tail.substr(slash);
      for (const auto& [key, child] : node->statics) {
        if (key == seg) {
          // Without a further segment the child's own route decides. It is null for a mere step,
          // and the search then goes on to the parameter and the catch-all.
          const Route* r = next.empty() ? child->route : Match(child.get(), next);
          if (r) return r;
        }
      }
      // An empty segment never fills a parameter, so "/plugins//x" does not match
      // "/plugins/:id/x".
      if (node->param && !seg.empty()) {
        params.emplace_back(node->param_name, std::string(seg));
        const Route* r = next.empty() ? node->param->route : Match(node->param.get(), next);
        if (r) return r;
        // Takes back the value of a branch that led nowhere, before the catch-all is tried.
        params.pop_back();
      }
      if (node->catch_all) {
        params.emplace_back(node->catch_all_name, std::string(rest));
        return node->catch_all;
      }
      return nullptr;
    }
  };
  size_t before = params.size();
  const Route* r = Matcher{params}.Match(root, path);
  if (!r) {
    params.resize(before);
    return no_route_;
  }
  return *r;
}

void Router::Run(const Route& route, Request& req, ResponseWriter& w) {
  Next next(&route, req, w);
  next();
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  Params params;
  const Route& route = Resolve(req.Method(), req.Path(), params);
  // Parameters from an earlier routing of the same request would otherwise mix with the new ones.
  req.ClearParams();
  for (auto& [k, v] : params) req.AddParam(std::move(k), std::move(v));
  Run(route, req, w);
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& r : routes_) out.emplace_back(r.method, r.pattern);
  return out;
}

}  // namespace quillon::httpx
