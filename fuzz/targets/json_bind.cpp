// JSON request bodies bound to records with keys matched without letter
// case: nesting, numbers at the edges of their types, duplicate keys.
#include <map>
#include <optional>
#include <vector>

#include "common/httpx/bind.h"
#include "fuzz/fuzz_target.h"

namespace {

using namespace quillon;

struct Inner {
  std::string name;
  int count = 0;
};
const httpx::BindSchema<Inner>& BindSchemaOf(const Inner*) {
  static const auto s = httpx::BindSchema<Inner>("Inner").Field("name", &Inner::name).Field("count", &Inner::count);
  return s;
}

struct Body {
  std::string url;
  bool live = false;
  int64_t page = 0;
  uint16_t small = 0;
  double ratio = 0;
  std::vector<std::string> lines;
  std::map<std::string, std::string> settings;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  base::Json raw;
};
const httpx::BindSchema<Body>& BindSchemaOf(const Body*) {
  static const auto s = httpx::BindSchema<Body>("Body")
                            .Field("url", &Body::url, httpx::kRequired)
                            .Field("isLive", &Body::live)
                            .Field("page", &Body::page)
                            .Field("small", &Body::small)
                            .Field("ratio", &Body::ratio)
                            .Field("lines", &Body::lines)
                            .Field("settings", &Body::settings)
                            .Field("inner", &Body::inner)
                            .Field("items", &Body::items)
                            .Field("raw", &Body::raw);
  return s;
}

}  // namespace

QUILLON_FUZZ_TARGET(json_bind) {
  httpx::Request req;
  req.SetBody(std::string(data));
  Body body;
  if (httpx::BindJSON(req, body)) (void)body.raw.dump();
  // The plain parser and its conversion, as config.json and stored rows use.
  if (auto v = base::ParseOrderedJson(data)) (void)base::Json(*v).dump();
}
