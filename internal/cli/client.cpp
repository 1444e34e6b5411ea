/*
 * Turns each call into one HTTP exchange and sorts its outcome. Client::New normalizes the
 * endpoint once, and RequestJSON appends a route to it, sends the request and hands a 2xx body to
 * DecodeEnvelope. Failures surface as a transport error, a non-2xx status, an unreadable envelope
 * or an error reported in the envelope, and only the last kind wraps ErrAPI. A Client's endpoint
 * and key are not changed after construction.
 */
#include "internal/cli/client.h"

#include <chrono>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/httpx/client.h"
#include "common/netx/url.h"

namespace quillon::cli {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

// Strips every quote at both ends but leaves escapes inside untouched; DecodeEnvelope uses it so
// that the code "0" and the code 0 compare alike.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string DefaultEndpoint() { return "http://127.0.0.1:59673/api/v1"; }

base::Result<std::string> NormalizeEndpoint(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return DefaultEndpoint();
  auto url = netx::URL::Parse(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return base::Fail("endpoint must be an absolute http or https URL");
  }
  // Routes are appended as plain text, so a query or fragment left here would swallow them.
  url->raw_query.clear();
  url->force_query = false;
  url->fragment.clear();
  if (url->path.empty() || url->path == "/") {
    url->path = "/api/v1";
    url->raw_path.clear();
  }
  std::string out = url->String();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

const base::Error& ErrAPI() {
  // Built on first use and shared from then on, so every wrapped error refers to the same
  // sentinel.
  static const base::Error err = base::Error::Sentinel("Quillon API error");
  return err;
}

std::string APIError::Text() const {
  if (Code.empty()) return Message;
  return base::Sprintf("Quillon API error %s: %s", Code, Message);
}

base::Error APIError::ToError() const { return base::WrapWith(Text(), ErrAPI()); }

base::Result<base::Json> DecodeEnvelope(std::string_view body) {
  auto envelope = base::ParseJson(body);
  // A null body passes this check, finds no code below and so ends as an API error reading
  // "request failed".
  if (envelope && !envelope->is_object() && !envelope->is_null()) {
    envelope = base::Fail("cannot unmarshal " + std::string(base::JsonKindName(*envelope)) + " into the envelope");
  }
  std::string code, message;
  base::Json data;
  if (envelope && envelope->is_object()) {
    if (const base::Json* c = base::FindKeyFold(*envelope, "code"); c && !c->is_null()) {
      // Dumping gives numbers and strings one textual form: 0 yields 0, and "0" yields 0 once its
      // quotes are trimmed. The replace handler keeps invalid UTF-8 from throwing.
      code = TrimQuotes(c->dump(-1, ' ', false, base::Json::error_handler_t::replace));
    }
    if (const base::Json* m = base::FindKeyFold(*envelope, "message"); m && !m->is_null()) {
      if (m->is_string()) {
        message = m->get<std::string>();
      } else {
        // m points into the envelope being overwritten, so its kind must be read into the text
        // before the assignment takes place.
        envelope = base::Fail("cannot unmarshal " + std::string(base::JsonKindName(*m)) +
                              " into the envelope's message of type string");
      }
    }
    if (envelope) {
      if (const base::Json* d = base::FindKeyFold(*envelope, "data")) data = *d;
    }
  }
  if (!envelope) return base::Fail(base::Wrap(envelope.error(), "invalid Quillon response"));
  // A missing or null code leaves the text empty, which counts as failure too.
  if (code != "0") {
    std::string text(base::TrimSpace(message));
    if (text.empty()) text = "request failed";
    return base::Fail(APIError{code, text}.ToError());
  }
  return data;
}

Client::Client(std::string endpoint, std::string api_key)
    : endpoint_(std::move(endpoint)), api_key_(std::move(api_key)) {
  httpx::ClientOptions options;
  options.timeout = kRequestTimeout;
  // The client reads no environment, proxy settings included.
  options.use_environment_proxy = false;
  http_ = std::make_unique<httpx::Client>(options);
}

// Defined here because the header only forward-declares httpx::Client, and unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(std::string_view endpoint, std::string_view api_key) {
  auto normalized = NormalizeEndpoint(endpoint);
  if (!normalized) return base::Fail(normalized.error());
  // The constructor is private, which make_unique cannot reach.
  return std::unique_ptr<Client>(new Client(std::move(*normalized), std::string(base::TrimSpace(api_key))));
}

base::Result<base::Json> Client::RequestJSON(const base::ContextPtr& ctx, std::string_view method,
                                             std::string_view route, const std::optional<base::Json>& payload) const {
  httpx::ClientRequest req;
  req.method = std::string(method);
  req.url = endpoint_ + std::string(route);
  req.ctx = ctx;
  if (payload) {
    // Arguments are bytes; text that is no UTF-8 is sent with U+FFFD in
    // place of the bad bytes rather than failing the encoder.
    req.body = payload->dump(-1, ' ', false, base::Json::error_handler_t::replace);
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Accept", "application/json");
  // Catalogue messages come back in English.
  req.headers.Set("Accept-Language", "en-US");
  if (!api_key_.empty()) req.headers.Set("X-AUTH-APIKEY", api_key_);

  auto resp = http_->Do(req, kMaxResponseBytes);
  if (!resp) {
    const base::Error& err = resp.error();
    // Cancellation and deadline errors pass through unchanged, without the hint about a failed
    // connection.
    if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded())) return base::Fail(err);
    return base::Fail(base::WrapWith(
        base::Sprintf("cannot connect to Quillon at %s (is the app running?): %s", endpoint_, err.Message()), err));
  }
  // The status is judged before the body is decoded, so an envelope inside a non-2xx reply appears
  // only as text and does not match ErrAPI.
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Sprintf("Quillon returned HTTP %d: %s", resp->status, base::TrimSpace(resp->body)));
  }
  return DecodeEnvelope(resp->body);
}

}  // namespace quillon::cli
