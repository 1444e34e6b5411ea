#include "internal/mcpserver/handler.h"

#include <openssl/crypto.h>

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "common/base/strings.h"
#include "common/httpx/headers.h"
#include "common/web/guard.h"

namespace quillon::mcpserver {
namespace {

// The version a request without "MCP-Protocol-Version" is taken to speak.
constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";

void WriteRPCError(httpx::ResponseWriter& w, int status, int code, std::string_view message) {
  httpx::WriteJSON(w, status, ErrorResponse(nullptr, code, message));
}

void WriteAnswer(httpx::ResponseWriter& w, int status, const std::string& json) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one to tell.
  (void)w.Write(json);
}

// The media type of a header value: before any ";", trimmed, lower case.
std::string MediaType(std::string_view value) {
  size_t semi = value.find(';');
  return base::ToLower(base::TrimSpace(value.substr(0, semi)));
}

// Whether the Accept values admit a JSON answer.
bool AcceptsJSON(const httpx::Headers& h) {
  for (std::string_view line : h.Values("Accept")) {
    for (const std::string& range : base::Split(line, ",")) {
      std::string type = MediaType(range);
      if (type == "application/json" || type == "application/*" || type == "*/*") return true;
    }
  }
  return false;
}

// Whether the Accept values admit a streamed (text/event-stream) answer.
bool AcceptsEventStream(const httpx::Headers& h) {
  for (std::string_view line : h.Values("Accept")) {
    for (const std::string& range : base::Split(line, ",")) {
      if (MediaType(range) == "text/event-stream") return true;
    }
  }
  return false;
}

// An answer that turns into an event stream once a message goes out before
// it: the transport's way of sending a call's progress. Until then the
// answer is plain JSON.
class StreamedAnswer {
 public:
  explicit StreamedAnswer(httpx::ResponseWriter& w) : w_(w) {}
  void Send(const std::string& json) {
    if (!streaming_) {
      w_.Header().Set("Content-Type", "text/event-stream");
      w_.Header().Set("Cache-Control", "no-cache");
      w_.WriteHeader(200);
      streaming_ = true;
    }
    // A failed write means the client has gone; the call ends with its
    // request's context.
    if (w_.Write("event: message\ndata: " + json + "\n\n")) (void)w_.Flush();
  }
  bool streaming() const { return streaming_; }

 private:
  httpx::ResponseWriter& w_;
  bool streaming_ = false;
};

// Reads the body up to the limit; false (and the answer written) when it is
// larger or cannot be read.
bool ReadBody(httpx::Request& req, httpx::ResponseWriter& w, std::string& body) {
  if (auto cl = req.ContentLength(); cl && *cl > kMaxBodyBytes) {
    w.CloseAfter();
    WriteRPCError(w, 413, kInvalidRequest, "Request body exceeds the 1048576-byte limit");
    return false;
  }
  char buf[16 * 1024];
  while (true) {
    auto n = req.ReadBody(buf, sizeof buf);
    if (!n) {
      w.CloseAfter();
      WriteRPCError(w, 400, kInvalidRequest, "Request body could not be read");
      return false;
    }
    if (*n == 0) return true;
    if (body.size() + *n > kMaxBodyBytes) {
      w.CloseAfter();
      WriteRPCError(w, 413, kInvalidRequest, "Request body exceeds the 1048576-byte limit");
      return false;
    }
    body.append(buf, *n);
  }
}

}  // namespace

std::string bearerToken(std::string_view authorization) {
  auto fields = base::Fields(authorization);
  if (fields.size() != 2 || !base::EqualFold(fields[0], "Bearer") || fields[1].empty()) return {};
  return fields[1];
}

bool TokensEqual(std::string_view presented, std::string_view configured) {
  if (presented.size() != configured.size()) return false;
  return presented.empty() || CRYPTO_memcmp(presented.data(), configured.data(), presented.size()) == 0;
}

void Transport::Serve(httpx::Request& req, httpx::ResponseWriter& w) const {
  if (req.Method() != "POST") {
    w.Header().Set("Allow", "POST");
    WriteRPCError(w, 405, -32000, "Method Not Allowed: this server offers no event stream and keeps no session");
    return;
  }
  if (!AcceptsJSON(req.Header())) {
    WriteRPCError(w, 406, kInvalidRequest, "Not Acceptable: the Accept header must allow application/json");
    return;
  }
  if (MediaType(req.Header().Get("Content-Type")) != "application/json") {
    WriteRPCError(w, 415, kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  std::string body;
  if (!ReadBody(req, w, body)) return;
  auto message = base::ParseJson(body);
  if (!message) {
    WriteRPCError(w, 400, kParseError, "Parse error");
    return;
  }
  std::string version(base::TrimSpace(req.Header().Get("MCP-Protocol-Version")));
  if (!version.empty() && !IsSupportedProtocolVersion(version)) {
    WriteRPCError(w, 400, kInvalidRequest, "Bad Request: unsupported protocol version " + version);
    return;
  }
  if (version.empty()) version = kDefaultProtocolVersion;
  const RequestContext ctx([&req] { return req.Context(); });

  if (message->is_array()) {
    if (!AllowsBatches(version)) {
      WriteRPCError(w, 400, kInvalidRequest, "Invalid Request: protocol version " + version + " has no batches");
      return;
    }
    if (message->empty()) {
      WriteRPCError(w, 400, kInvalidRequest, "Invalid Request: empty batch");
      return;
    }
    std::string answers;
    for (const auto& m : *message) {
      std::optional<std::string> answer;
      // Initialisation stands alone, never inside a batch.
      if (Protocol::Classify(m) == Protocol::Kind::kRequest && m["method"] == "initialize") {
        answer =
            httpx::DumpJSON(ErrorResponse(m["id"], kInvalidRequest, "Invalid Request: initialize cannot be batched"));
      } else {
        answer = protocol_->Handle(m, ctx);
      }
      if (!answer) continue;
      answers += answers.empty() ? "[" : ",";
      answers += *answer;
    }
    if (answers.empty()) {
      w.WriteHeader(202);
      return;
    }
    WriteAnswer(w, 200, answers + "]");
    return;
  }

  Protocol::Kind kind = Protocol::Classify(*message);
  StreamedAnswer stream(w);
  const RequestContext call_ctx =
      kind == Protocol::Kind::kRequest && AcceptsEventStream(req.Header())
          ? RequestContext([&req] { return req.Context(); }, [&stream](const std::string& json) { stream.Send(json); })
          : ctx;
  auto answer = protocol_->Handle(*message, call_ctx);
  if (stream.streaming()) {
    if (answer) stream.Send(*answer);
    return;
  }
  if (!answer) {
    w.WriteHeader(202);
    return;
  }
  WriteAnswer(w, kind == Protocol::Kind::kInvalid ? 400 : 200, *answer);
}

Handler::Handler(config::AppConfig* cfg, Automation* automation)
    : cfg_(cfg), protocol_(std::make_unique<Protocol>(QuillonServerInfo())), transport_(protocol_.get()) {
  RegisterTools(*protocol_, automation);
}

httpx::RouteOptions Handler::RouteOptions() {
  httpx::RouteOptions o;
  o.stream_body = true;
  // The transport enforces its own limit after the gate.
  o.max_body_bytes = std::numeric_limits<uint64_t>::max();
  return o;
}

void Handler::ServeHTTP(httpx::Request& req, httpx::ResponseWriter& w) const {
  const config::Settings settings = cfg_->Snapshot();
  const bool enabled = settings.MCPEnabled;
  const std::string token(base::TrimSpace(settings.MCPToken));
  if (!enabled) {
    httpx::WriteText(w, 404, "404 page not found\n");
    return;
  }
  if (token.empty()) {
    httpx::WriteText(w, 503, "MCP is enabled but no bearer token is configured\n");
    return;
  }
  std::string presented = bearerToken(req.Header().Get("Authorization"));
  if (presented.empty() || !TokensEqual(presented, token)) {
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"quillon-mcp\"");
    httpx::WriteText(w, 401, "unauthorized\n");
    return;
  }
  // The same cross-site rule as the engine's request guard, so a desktop
  // shell's listed origin reaches /mcp as it reaches the API.
  if (web::CrossSiteVerdict v = web::CheckCrossSite(req, settings.AllowedOrigins); !v.allowed) {
    httpx::WriteText(w, 403, std::string(v.reason) + "\n");
    return;
  }
  transport_.Serve(req, w);
}

}  // namespace quillon::mcpserver
