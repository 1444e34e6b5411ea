// The /mcp endpoint: the gate (enabled, bearer token, cross-origin
// protection) in front of the protocol over streamable HTTP in its
// stateless, plain-JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/httpx/request.h"
#include "common/httpx/response.h"
#include "common/httpx/router.h"
#include "internal/config/config.h"
#include "internal/mcpserver/protocol.h"
#include "internal/mcpserver/tools.h"

namespace quillon::mcpserver {

// The largest request body the transport reads.
inline constexpr uint64_t kMaxBodyBytes = 1 << 20;

// The token of an "Authorization" header: exactly two fields split at runs
// of white space, the first "Bearer" in any letter case; empty otherwise.
std::string bearerToken(std::string_view authorization);
// Equal length and equal bytes; for equal lengths every byte is examined.
bool TokensEqual(std::string_view presented, std::string_view configured);

// The streamable HTTP transport: POST carries one JSON-RPC message (or a
// batch, for protocol versions that have them) and gets a JSON answer, or
// 202 when nothing needs an answer. There is no event stream and no
// session, so GET and DELETE are answered 405.
class Transport {
 public:
  explicit Transport(const Protocol* protocol) : protocol_(protocol) {}
  void Serve(httpx::Request& req, httpx::ResponseWriter& w) const;

 private:
  const Protocol* protocol_;
};

class Handler {
 public:
  // cfg is read on every request. automation may be null.
  Handler(config::AppConfig* cfg, Automation* automation);

  void ServeHTTP(httpx::Request& req, httpx::ResponseWriter& w) const;

  // The route options /mcp needs: the body is read by the transport after
  // the gate, so an unauthenticated client never has it read.
  static httpx::RouteOptions RouteOptions();

  const Protocol& protocol() const { return *protocol_; }

 private:
  config::AppConfig* cfg_;
  std::unique_ptr<Protocol> protocol_;
  Transport transport_;
};

}  // namespace quillon::mcpserver
