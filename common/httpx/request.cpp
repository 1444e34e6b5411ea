/*
 * Stores what the server fills in and hands handlers views of it. SetTarget parses the target at
 * once, while the query string is decoded only on first use. Streamed body reads and the context
 * come from the attached source; without one, the request's own fields serve. The caches that
 * const methods fill take no lock.
 */
#include "common/httpx/request.h"

#include <algorithm>
#include <cstring>

namespace quillon::httpx {

const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::Sentinel("http: request body too large");
  return e;
}

const base::Error& ErrMalformedBody() {
  static const base::Error e = base::Error::Sentinel("http: malformed request body");
  return e;
}

std::string_view Request::Query(std::string_view key) const { return QueryValues().Get(key); }

const netx::QueryValues& Request::QueryValues() const {
  if (!query_) query_ = netx::ParseQuery(url_.raw_query);
  return *query_;
}

base::Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (streams_body_ && source_) return source_->ReadBody(buf, n);
  // A 5-byte body read with n = 3 gives 3, 2, then 0, as body_read_ keeps the place between calls.
  size_t take = std::min(n, body_.size() - body_read_);
  std::memcpy(buf, body_.data() + body_read_, take);
  body_read_ += take;
  return take;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const base::ContextPtr& Request::Context() const {
  if (source_) return source_->Context();
  if (!own_ctx_) own_ctx_ = base::Background();
  return own_ctx_;
}

void Request::SetValue(std::string_view key, std::string value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

std::string_view Request::Value(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  return {};
}

base::Status Request::SetTarget(std::string target) {
  target_ = std::move(target);
  // Query values cached from an earlier target would be stale.
  query_.reset();
  // Reads method_, so SetMethod must come before SetTarget.
  if (method_ == "CONNECT" && !target_.starts_with("/")) {
    // Authority form: "host:port" names the tunnel's end, not a path.
    url_ = netx::URL{};
    url_.host = target_;
    return base::Ok();
  }
  auto u = netx::URL::ParseRequestURI(target_);
  // On failure target_ is already the new text while url_ keeps its old value.
  if (!u) return base::Fail(u.error());
  url_ = std::move(*u);
  return base::Ok();
}

}  // namespace quillon::httpx
