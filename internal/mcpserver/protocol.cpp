/*
 * Sorts each decoded JSON value into a message kind and answers requests with finished JSON text.
 * Handle is the entry point: it relies on Classify to check the envelope, then picks a branch by
 * method name, and tools/call goes on to CallTool, which finds the tool, checks its arguments and
 * runs it. Failures take two forms: a malformed call becomes a JSON-RPC error, while a tool that
 * refuses its arguments or fails becomes an ordinary result marked isError. Handling a message
 * changes neither the tool list nor the server info; AddTool is what fills the list.
 */
#include "internal/mcpserver/protocol.h"

#include <array>

#include "common/httpx/response.h"

namespace quillon::mcpserver {
namespace {

// LatestProtocolVersion takes the front entry, so a new version has to go first. The array size
// must match the list too: a spare slot would hold an empty view and make an empty version string
// count as supported.
constexpr std::array<std::string_view, 5> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                       "2024-10-07"};

std::string Result(const base::Json& id, const base::OrderedJson& result) {
  base::OrderedJson j = base::OrderedJson::object();
  j["jsonrpc"] = "2.0";
  j["id"] = base::OrderedJson(id);
  j["result"] = result;
  return httpx::DumpJSON(j);
}

std::string Error(const base::Json& id, int code, std::string_view message) {
  return httpx::DumpJSON(ErrorResponse(id, code, message));
}

base::OrderedJson TextContent(std::string text) {
  base::OrderedJson block = base::OrderedJson::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return base::OrderedJson::array({std::move(block)});
}

// Goes inside a successful JSON-RPC result, so the caller gets the text as tool output rather than
// as an error object.
base::OrderedJson ToolError(std::string message) {
  base::OrderedJson r = base::OrderedJson::object();
  r["content"] = TextContent(std::move(message));
  r["isError"] = true;
  return r;
}

// JSON-RPC ids are strings or numbers; the protocol also refuses null.
bool IsValidID(const base::Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

}  // namespace

std::span<const std::string_view> SupportedProtocolVersions() { return kVersions; }
std::string_view LatestProtocolVersion() { return kVersions.front(); }

bool IsSupportedProtocolVersion(std::string_view version) {
  for (auto v : kVersions) {
    if (v == version) return true;
  }
  return false;
}

// Dates written year-month-day sort as text in time order, so a plain string comparison is enough:
// "2025-03-26" and "2024-11-05" pass, "2025-06-18" does not. It does not check that the version is
// a supported one.
bool AllowsBatches(std::string_view version) { return version <= "2025-03-26"; }

base::OrderedJson ErrorResponse(const base::Json& id, int code, std::string_view message) {
  base::OrderedJson err = base::OrderedJson::object();
  err["code"] = code;
  err["message"] = std::string(message);
  base::OrderedJson j = base::OrderedJson::object();
  j["jsonrpc"] = "2.0";
  j["id"] = base::OrderedJson(id);
  j["error"] = std::move(err);
  return j;
}

void Protocol::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

Protocol::Kind Protocol::Classify(const base::Json& m) {
  if (!m.is_object()) return Kind::kInvalid;
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return Kind::kInvalid;
  auto method = m.find("method");
  auto id = m.find("id");
  if (method != m.end()) {
    if (!method->is_string()) return Kind::kInvalid;
    if (auto params = m.find("params"); params != m.end() && !params->is_object() && !params->is_array()) {
      return Kind::kInvalid;
    }
    // Only a missing id makes a notification. An explicit "id": null is present but refused by
    // IsValidID, so that message is invalid and gets an error answer.
    if (id == m.end()) return Kind::kNotification;
    return IsValidID(*id) ? Kind::kRequest : Kind::kInvalid;
  }
  // Exactly one of the two must be there: with both or neither the sides are equal and the message
  // is invalid.
  bool answer = m.contains("result") != m.contains("error");
  if (answer && id != m.end() && IsValidID(*id)) return Kind::kResponse;
  return Kind::kInvalid;
}

std::optional<std::string> Protocol::Handle(const base::Json& m, const RequestContext& ctx) const {
  switch (Classify(m)) {
    case Kind::kNotification:
    case Kind::kResponse:
      return std::nullopt;
    case Kind::kInvalid: {
      // The error repeats the sender's id when it is usable, so {"jsonrpc": "1.0", "id": 7} is
      // answered with id 7; anything else is answered with id null.
      base::Json id = nullptr;
      if (m.is_object()) {
        if (auto it = m.find("id"); it != m.end() && IsValidID(*it)) id = *it;
      }
      return Error(id, kInvalidRequest, "Invalid Request");
    }
    case Kind::kRequest:
      break;
  }
  // Indexing a const value needs the key to exist, and get_ref needs a string. Classify has
  // checked both for a request, so these lines must stay after the switch.
  const base::Json& id = m["id"];
  const std::string& method = m["method"].get_ref<const std::string&>();
  // Static because params is a reference to it when the message has none. Params may still be an
  // array here, which is why initialize and CallTool each test for an object.
  static const base::Json kNoParams = base::Json::object();
  auto p = m.find("params");
  const base::Json& params = p == m.end() ? kNoParams : *p;

  if (method == "initialize") {
    if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
      return Error(id, kInvalidParams, "Invalid params: protocolVersion must be a string");
    }
    return Result(id, Initialize(params));
  }
  if (method == "ping") return Result(id, base::OrderedJson::object());
  if (method == "tools/list") return Result(id, ToolsList());
  if (method == "tools/call") return CallTool(id, params, ctx);
  return Error(id, kMethodNotFound, "Method not found: " + method);
}

void RequestContext::ReportProgress(double progress, double total, const std::string& message) const {
  // This also keeps an empty notify_ from being called, which would throw, so tools can report
  // progress without asking first.
  if (!WantsProgress()) return;
  base::OrderedJson params = base::OrderedJson::object();
  params["progressToken"] = base::OrderedJson(progress_token_);
  params["progress"] = progress;
  params["total"] = total;
  if (!message.empty()) params["message"] = message;
  base::OrderedJson note = base::OrderedJson::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/progress";
  note["params"] = std::move(params);
  notify_(httpx::DumpJSON(note));
}

base::OrderedJson Protocol::Initialize(const base::Json& params) const {
  std::string asked = params["protocolVersion"].get<std::string>();
  base::OrderedJson r = base::OrderedJson::object();
  // A version outside the list is not an error: asking for "2023-01-01" is answered with
  // "2025-11-25", and the client decides whether to go on.
  r["protocolVersion"] = IsSupportedProtocolVersion(asked) ? asked : std::string(LatestProtocolVersion());
  base::OrderedJson tools = base::OrderedJson::object();
  tools["listChanged"] = true;
  base::OrderedJson caps = base::OrderedJson::object();
  caps["tools"] = std::move(tools);
  r["capabilities"] = std::move(caps);
  base::OrderedJson server = base::OrderedJson::object();
  server["name"] = info_.name;
  server["title"] = info_.title;
  server["version"] = info_.version;
  server["description"] = info_.description;
  r["serverInfo"] = std::move(server);
  r["instructions"] = info_.instructions;
  return r;
}

base::OrderedJson Protocol::ToolsList() const {
  base::OrderedJson list = base::OrderedJson::array();
  for (const Tool& t : tools_) {
    base::OrderedJson j = base::OrderedJson::object();
    j["name"] = t.name;
    j["title"] = t.title;
    j["description"] = t.description;
    j["inputSchema"] = t.input.ToJson();
    j["outputSchema"] = t.output.ToJson();
    base::OrderedJson a = base::OrderedJson::object();
    a["title"] = t.title;
    // A hint that was never set is left out rather than written as false, so the client can tell
    // the two apart.
    if (t.annotations.readOnlyHint) a["readOnlyHint"] = *t.annotations.readOnlyHint;
    if (t.annotations.destructiveHint) a["destructiveHint"] = *t.annotations.destructiveHint;
    if (t.annotations.idempotentHint) a["idempotentHint"] = *t.annotations.idempotentHint;
    if (t.annotations.openWorldHint) a["openWorldHint"] = *t.annotations.openWorldHint;
    j["annotations"] = std::move(a);
    list.push_back(std::move(j));
  }
  base::OrderedJson r = base::OrderedJson::object();
  r["tools"] = std::move(list);
  return r;
}

std::optional<std::string> Protocol::CallTool(const base::Json& id, const base::Json& params,
                                              const RequestContext& ctx) const {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return Error(id, kInvalidParams, "Invalid params: name must be a string");
  }
  const std::string& name = params["name"].get_ref<const std::string&>();
  const Tool* tool = nullptr;
  for (const Tool& t : tools_) {
    // The loop runs to the end, so of two tools with the same name the one added last is called.
    if (t.name == name) tool = &t;
  }
  if (!tool) return Error(id, kInvalidParams, "Unknown tool: " + name);

  static const base::Json kNoArguments = base::Json::object();
  auto a = params.find("arguments");
  // A null "arguments" counts as a missing one, and both become an empty object that still goes
  // through Validate, so required arguments are reported as usual.
  const base::Json& args = a == params.end() || a->is_null() ? kNoArguments : *a;
  if (!args.is_object()) return Error(id, kInvalidParams, "Invalid params: arguments must be an object");
  if (auto why = tool->input.Validate(args)) return Result(id, ToolError("invalid arguments: " + *why));

  // The progress token is attached only when there is a notifier to use it. The copy made by
  // WithProgressToken is a temporary that lives until the tool returns, so a tool must not keep a
  // reference to its context after that.
  ToolOutput out = [&] {
    auto meta = params.find("_meta");
    if (ctx.CanNotify() && meta != params.end() && meta->is_object()) {
      auto token = meta->find("progressToken");
      if (token != meta->end() && (token->is_string() || token->is_number_integer())) {
        return tool->call(ctx.WithProgressToken(*token), args);
      }
    }
    return tool->call(ctx, args);
  }();
  if (!out) return Result(id, ToolError(out.error().Message()));
  // Job polls are the hot path: the answer is written as text around the
  // one serialisation of the output instead of through a second tree.
  std::string structured = httpx::DumpJSON(*out);
  std::string answer = R"({"jsonrpc":"2.0","id":)";
  answer += httpx::DumpJSON(base::OrderedJson(id));
  answer += R"(,"result":{"content":[{"type":"text","text":)";
  // Dumping a string adds the quotes and escapes, so the output {"n":1} appears here as
  // "{\"n\":1}" and again below as a plain object.
  answer += httpx::DumpJSON(base::OrderedJson(structured));
  answer += R"(}],"structuredContent":)";
  answer += structured;
  answer += "}}";
  return answer;
}

}  // namespace quillon::mcpserver
