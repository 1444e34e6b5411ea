// The Model Context Protocol over JSON-RPC 2.0: one message in, at most one
// answer out. Knows initialisation with version negotiation, ping, and the
// tools (listing and calls with argument checks); nothing is kept between
// messages, so any message can be handled on its own.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "internal/mcpserver/schema.h"

namespace quillon::mcpserver {

// Protocol versions this server speaks, newest first. An initialize
// request naming another version is answered with the newest.
std::span<const std::string_view> SupportedProtocolVersions();
std::string_view LatestProtocolVersion();
bool IsSupportedProtocolVersion(std::string_view version);
// Versions whose HTTP transport accepts JSON-RPC batches (later versions
// removed them).
bool AllowsBatches(std::string_view version);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"}}
base::OrderedJson ErrorResponse(const base::Json& id, int code, std::string_view message);

struct ServerInfo {
  std::string name;
  std::string title;
  std::string description;
  std::string version;
  std::string instructions;
};

struct ToolAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

// The context of the request that carries a message, made on first use:
// most tools never wait on it, and following a connection's end costs the
// server system calls on every request.
//
// A transport that can send messages before the answer (a streamed HTTP
// answer) gives it a notifier; a tool call whose request carries
// "_meta.progressToken" can then report progress while it runs.
class RequestContext {
 public:
  // Sends one JSON-RPC message (its JSON text) ahead of the answer.
  using Notifier = std::function<void(const std::string& json)>;

  explicit RequestContext(std::function<base::ContextPtr()> make, Notifier notify = nullptr)
      : make_(std::move(make)), notify_(std::move(notify)) {}
  explicit RequestContext(base::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  const base::ContextPtr& Get() const {
    if (!ctx_) ctx_ = make_ ? make_() : base::Background();
    return ctx_;
  }

  bool CanNotify() const { return static_cast<bool>(notify_); }
  // A copy that reports progress under token (a string or number).
  RequestContext WithProgressToken(base::Json token) const {
    RequestContext c = *this;
    c.progress_token_ = std::move(token);
    return c;
  }
  // Whether ReportProgress reaches the caller.
  bool WantsProgress() const { return notify_ && !progress_token_.is_null(); }
  // A "notifications/progress" message for the call, when it asked for them.
  void ReportProgress(double progress, double total, const std::string& message) const;

 private:
  std::function<base::ContextPtr()> make_;
  mutable base::ContextPtr ctx_;
  Notifier notify_;
  base::Json progress_token_;
};

// What a tool's function gives back: the output record as JSON, or the
// error text of a failed call.
using ToolOutput = base::Result<base::OrderedJson>;

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Schema input = Schema::Object();
  Schema output = Schema::Object();
  ToolAnnotations annotations;
  // Runs with arguments that fit input. ctx ends when the request that
  // carries the call ends.
  std::function<ToolOutput(const RequestContext& ctx, const base::Json& arguments)> call;
};

class Protocol {
 public:
  explicit Protocol(ServerInfo info) : info_(std::move(info)) {}

  // Tools are listed in the order they were added.
  void AddTool(Tool tool);

  enum class Kind { kRequest, kNotification, kResponse, kInvalid };
  // What a decoded JSON value is as a JSON-RPC message.
  static Kind Classify(const base::Json& message);

  // Answers one message with the JSON text of its response: a request gets
  // one (results and errors alike); notifications and responses get none;
  // an invalid message gets an Invalid Request error.
  std::optional<std::string> Handle(const base::Json& message, const RequestContext& ctx) const;
  std::optional<std::string> Handle(const base::Json& message, base::ContextPtr ctx) const {
    return Handle(message, RequestContext(std::move(ctx)));
  }

  base::OrderedJson ToolsList() const;

 private:
  base::OrderedJson Initialize(const base::Json& params) const;
  std::optional<std::string> CallTool(const base::Json& id, const base::Json& params, const RequestContext& ctx) const;

  ServerInfo info_;
  std::vector<Tool> tools_;
};

}  // namespace quillon::mcpserver
