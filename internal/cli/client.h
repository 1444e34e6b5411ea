// The client of the engine's automation API: one JSON request at a time,
// the response envelope read and its data decoded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::httpx {
class Client;
}

namespace quillon::cli {

// http://127.0.0.1:59673/api/v1
std::string DefaultEndpoint();

// The base URL requests go below: blanks removed, an empty text the
// default, query and fragment dropped, an empty path "/api/v1", no
// trailing "/". Only absolute http and https URLs are accepted.
base::Result<std::string> NormalizeEndpoint(std::string_view raw);

// A failure the engine reported in its envelope. Wrapped errors carry it:
// Is(err, ErrAPI()) tells it from transport failures.
const base::Error& ErrAPI();
struct APIError {
  std::string Code;
  std::string Message;
  // "Quillon API error <code>: <message>", or the message alone without a
  // code.
  std::string Text() const;
  base::Error ToError() const;
};

// Reads a response envelope {"code", "message", "data"}: "code" as JSON
// text or number, "0" giving "data" (null when empty), any other code an
// APIError; a body that is no envelope is "invalid Quillon response: ...".
base::Result<base::Json> DecodeEnvelope(std::string_view body);

// Bytes of a response body read at most.
inline constexpr uint64_t kMaxResponseBytes = 4 << 20;

class Client {
 public:
  // Fails with "endpoint must be an absolute http or https URL".
  static base::Result<std::unique_ptr<Client>> New(std::string_view endpoint, std::string_view api_key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& endpoint() const { return endpoint_; }

  // Sends method to endpoint + route with payload as the JSON body (none
  // for nullopt) and returns the envelope's "data" (null when empty).
  base::Result<base::Json> RequestJSON(const base::ContextPtr& ctx, std::string_view method, std::string_view route,
                                       const std::optional<base::Json>& payload) const;

 private:
  Client(std::string endpoint, std::string api_key);
  std::string endpoint_;
  std::string api_key_;
  std::unique_ptr<httpx::Client> http_;
};

}  // namespace quillon::cli
