// Binding a JSON request body to a record: keys are matched without letter
// case, unknown keys are ignored, a missing key keeps the field's value,
// and fields marked kRequired must be present and not empty (the empty
// text, 0, false or null).
//
// A record declares its schema once, next to its definition:
//
//   struct FetchTitleRequest { std::string URL; };
//   inline const httpx::BindSchema<FetchTitleRequest>& BindSchemaOf(const FetchTitleRequest*) {
//     static const auto schema = httpx::BindSchema<FetchTitleRequest>("FetchTitleRequest")
//                                    .Field("url", &FetchTitleRequest::URL, httpx::kRequired);
//     return schema;
//   }
//
// and a handler calls httpx::BindJSON(req, record).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/httpx/request.h"

namespace quillon::httpx {

enum BindFlags : unsigned { kOptional = 0, kRequired = 1 };

// Parses a request body as JSON, keys kept in their order. An empty body is
// the error "EOF"; bad syntax reads "invalid JSON: <where and why>"; nesting
// deeper than base::kMaxJsonDepth is refused (base::ErrJsonTooDeep).
base::Result<base::OrderedJson> ParseBody(std::string_view body);

// The media type of a Content-Type value: before any ";", trimmed, lower
// case ("application/json" for "Application/JSON; charset=utf-8").
std::string MediaType(std::string_view content_type);

// "unsupported content type": a state-changing body of a type its route
// does not read. Browsers send simple cross-site forms as text/plain,
// application/x-www-form-urlencoded or multipart/form-data; refusing them
// keeps such forms away from every JSON route.
const base::Error& ErrUnsupportedBodyType();

// Whether the request's body type is one of accepted. A request without a
// Content-Type passes: programs often send none, browsers always do.
bool BodyTypeAccepted(const Request& req, std::initializer_list<std::string_view> accepted);

// Fails with ErrUnsupportedBodyType unless the body's type is
// application/json (or absent): for routes that decode their JSON body
// themselves.
base::Status CheckJSONBodyType(const Request& req);

// The request body as JSON: refused with ErrUnsupportedBodyType unless its
// type is application/json (or absent), then ParseBody. Every JSON route
// reads its body through this (BindJSON does), so each answers a body of
// another type as it answers one that does not bind.
base::Result<base::OrderedJson> ParseRequestBody(const Request& req);

namespace bind_detail {

std::string Mismatch(const base::OrderedJson& v, std::string_view where, std::string_view type);

inline base::Status Decode(const base::OrderedJson& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return base::Fail(Mismatch(v, where, "string"));
  out = v.get<std::string>();
  return base::Ok();
}
inline base::Status Decode(const base::OrderedJson& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) return base::Fail(Mismatch(v, where, "bool"));
  out = v.get<bool>();
  return base::Ok();
}
inline base::Status Decode(const base::OrderedJson& v, double& out, std::string_view where) {
  if (!v.is_number()) return base::Fail(Mismatch(v, where, "number"));
  out = v.get<double>();
  return base::Ok();
}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) base::Status
    Decode(const base::OrderedJson& v, I& out, std::string_view where) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(u);
      return base::Ok();
    }
  } else if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if (s >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
        (s < 0 || static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      out = static_cast<I>(s);
      return base::Ok();
    }
  }
  return base::Fail(Mismatch(v, where, "integer"));
}
inline base::Status Decode(const base::OrderedJson& v, base::OrderedJson& out, std::string_view) {
  out = v;
  return base::Ok();
}
inline base::Status Decode(const base::OrderedJson& v, base::Json& out, std::string_view) {
  out = base::Json(v);
  return base::Ok();
}
template <class X>
base::Status Decode(const base::OrderedJson& v, std::optional<X>& out, std::string_view where);
template <class X>
base::Status Decode(const base::OrderedJson& v, std::vector<X>& out, std::string_view where);
template <class X>
base::Status Decode(const base::OrderedJson& v, std::map<std::string, X>& out, std::string_view where);
template <class R>
requires requires(const R* r) { BindSchemaOf(r); }
base::Status Decode(const base::OrderedJson& v, R& out, std::string_view where);

template <class X>
base::Status Decode(const base::OrderedJson& v, std::optional<X>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  X value{};
  if (out) value = *out;
  if (auto st = Decode(v, value, where); !st) return st;
  out = std::move(value);
  return base::Ok();
}
template <class X>
base::Status Decode(const base::OrderedJson& v, std::vector<X>& out, std::string_view where) {
  if (!v.is_array()) return base::Fail(Mismatch(v, where, "array"));
  std::vector<X> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    X x{};
    if (!item.is_null()) {
      if (auto st = Decode(item, x, where); !st) return st;
    }
    items.push_back(std::move(x));
  }
  out = std::move(items);
  return base::Ok();
}
template <class X>
base::Status Decode(const base::OrderedJson& v, std::map<std::string, X>& out, std::string_view where) {
  if (!v.is_object()) return base::Fail(Mismatch(v, where, "object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    X x{};
    if (!it.value().is_null()) {
      if (auto st = Decode(it.value(), x, where); !st) return st;
    }
    out[it.key()] = std::move(x);
  }
  return base::Ok();
}

// The zero value, for the "required" check.
template <class M>
bool IsEmpty(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) return m.empty();
  else if constexpr (std::is_same_v<M, bool>) return !m;
  else if constexpr (std::is_arithmetic_v<M>) return m == M{};
  else return false;
}

std::string RequiredError(std::string_view record, std::string_view key);

}  // namespace bind_detail

template <class T>
class BindSchema {
 public:
  explicit BindSchema(std::string record_name) : name_(std::move(record_name)) {}

  template <class M>
  BindSchema&& Field(std::string key, M T::*member, unsigned flags = kOptional) && {
    fields_.push_back(Entry{std::move(key),
                            [member, flags](const BindSchema& s, const base::OrderedJson* v, T& out,
                                            const std::string& key) -> base::Status {
                              bool present = v && !v->is_null();
                              if (present) {
                                std::string where = s.name_ + "." + key;
                                if (auto st = bind_detail::Decode(*v, out.*member, where); !st) return st;
                              }
                              if (flags & kRequired) {
                                if (!present || bind_detail::IsEmpty(out.*member)) {
                                  return base::Fail(bind_detail::RequiredError(s.name_, key));
                                }
                              }
                              return base::Ok();
                            }});
    return std::move(*this);
  }

  // Applies a JSON object to out.
  base::Status Decode(const base::OrderedJson& v, T& out) const {
    if (!v.is_object()) return base::Fail(bind_detail::Mismatch(v, name_, "object"));
    for (const auto& f : fields_) {
      if (auto st = f.apply(*this, base::FindKeyFold(v, f.key), out, f.key); !st) return st;
    }
    return base::Ok();
  }

  const std::string& name() const { return name_; }

 private:
  struct Entry {
    std::string key;
    std::function<base::Status(const BindSchema&, const base::OrderedJson*, T&, const std::string&)> apply;
  };
  std::string name_;
  std::vector<Entry> fields_;
};

namespace bind_detail {
template <class R>
requires requires(const R* r) { BindSchemaOf(r); }
base::Status Decode(const base::OrderedJson& v, R& out, std::string_view) {
  return BindSchemaOf(static_cast<const R*>(nullptr)).Decode(v, out);
}
}  // namespace bind_detail

// Decodes a JSON value into a record that has a schema.
template <class T>
base::Status BindValue(const base::OrderedJson& v, T& out) {
  return BindSchemaOf(static_cast<const T*>(nullptr)).Decode(v, out);
}

// Parses the request body and binds it to out.
template <class T>
base::Status BindJSON(const Request& req, T& out) {
  auto v = ParseRequestBody(req);
  if (!v) return base::Fail(v.error());
  return BindValue(*v, out);
}

}  // namespace quillon::httpx
