// One HTTP request as a handler sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/httpx/headers.h"
#include "common/netx/escape.h"
#include "common/netx/url.h"

namespace quillon::httpx {

// "http: request body too large"
const base::Error& ErrBodyTooLarge();
// "http: malformed request body": the body's framing (chunk sizes, chunk
// ends) is broken. Wrapped with the parser's own words.
const base::Error& ErrMalformedBody();

// What the server behind a request provides: the body of a streaming route
// and the cancellation context. Requests built by hand (tests) have none.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  virtual base::Result<size_t> ReadBody(char* buf, size_t n) = 0;
  virtual const base::ContextPtr& Context() = 0;
};

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view Method() const { return method_; }
  // The request target exactly as sent ("/a%20b?x=1", "http://h/p", "h:443").
  std::string_view Target() const { return target_; }
  // The parsed target: scheme and host only for absolute-form targets.
  const netx::URL& URL() const { return url_; }
  // The decoded path ("/a b"); empty for CONNECT targets.
  std::string_view Path() const { return url_.path; }
  std::string_view RawQuery() const { return url_.raw_query; }
  // The first value of a query parameter, decoded; empty when absent.
  std::string_view Query(std::string_view key) const;
  const netx::QueryValues& QueryValues() const;
  // The Host header, or the host of an absolute-form target.
  std::string_view Host() const { return host_; }
  int ProtoMajor() const { return proto_major_; }
  int ProtoMinor() const { return proto_minor_; }
  const Headers& Header() const { return headers_; }
  Headers& MutableHeader() { return headers_; }
  // The declared body length; none for chunked bodies.
  std::optional<uint64_t> ContentLength() const { return content_length_; }

  // The whole body. Routes that stream their body read it with ReadBody
  // instead; for them this stays empty.
  std::string_view Body() const { return body_; }
  // Reads the next piece of a streamed body; 0 at its end. For other routes
  // it reads from Body().
  base::Result<size_t> ReadBody(char* buf, size_t n);

  // A path parameter (":id", "*filepath"); empty when absent.
  std::string_view Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

  // "ip:port" of the client.
  std::string_view RemoteAddr() const { return remote_addr_; }

  // Done when the client goes away, the handler returns or the server
  // closes.
  const base::ContextPtr& Context() const;

  // Values that middleware hands to later steps (such as "X-Request-ID").
  void SetValue(std::string_view key, std::string value);
  std::string_view Value(std::string_view key) const;

  // Filled by the server (and by tests that build requests).
  void SetMethod(std::string m) { method_ = std::move(m); }
  // Parses and stores the target; fails for a target that is no valid
  // request URI (the server answers 400).
  base::Status SetTarget(std::string target);
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetProto(int major, int minor) { proto_major_ = major, proto_minor_ = minor; }
  void SetBody(std::string body) { body_ = std::move(body); }
  std::string& MutableBody() { return body_; }
  void SetContentLength(std::optional<uint64_t> n) { content_length_ = n; }
  void SetRemoteAddr(std::string a) { remote_addr_ = std::move(a); }
  void SetSource(RequestSource* s) { source_ = s; }
  void ClearParams() { params_.clear(); }
  void AddParam(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }
  void SetStreamsBody(bool v) { streams_body_ = v; }

 private:
  std::string method_;
  std::string target_;
  netx::URL url_;
  std::string host_;
  int proto_major_ = 1;
  int proto_minor_ = 1;
  Headers headers_;
  std::optional<uint64_t> content_length_;
  std::string body_;
  size_t body_read_ = 0;
  bool streams_body_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string remote_addr_;
  std::vector<std::pair<std::string, std::string>> values_;
  RequestSource* source_ = nullptr;
  mutable std::optional<netx::QueryValues> query_;
  mutable base::ContextPtr own_ctx_;
};

}  // namespace quillon::httpx
