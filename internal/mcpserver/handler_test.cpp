#include "internal/mcpserver/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/httpx/test_support.h"

namespace quillon::mcpserver {
namespace {

// Some table rows depend on this spelling: the wrong token ending in "abd" has the same 16
// characters up to the last one, so it passes the length check and is refused by the byte
// comparison.
constexpr const char* kToken = "s3cret-token-abc";

// Automation that answers every call with a fixed job and counts the calls.
class CountingAutomation final : public Automation {
 public:
  base::Result<model::MediaJob> CancelJob(const std::string& id) override { return Job(id); }
  // Counts for itself, since it has no job to return and so does not go through Job.
  base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr&) override {
    ++calls;
    return std::vector<model::MediaCapability>{};
  }
  base::Result<model::MediaJob> GetJob(const std::string& id) override { return Job(id); }
  // The input is ignored and the id is fixed, so the result does not depend on how the arguments
  // were parsed.
  base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput&) override { return Job("download:t"); }
  base::Result<model::MediaJob> StartProcess(const base::ContextPtr&, const model::ProcessMediaInput&) override {
    return Job("process:p");
  }
  // The overrides that return a job all end here, so the counter rises by one for each of their
  // calls. An id passed in comes back unchanged, and no call fails.
  base::Result<model::MediaJob> Job(const std::string& id) {
    ++calls;
    model::MediaJob job;
    job.JobID = id;
    job.Kind = "download";
    job.Status = "queued";
    return job;
  }
  // Atomic because a handler may run on a server thread while the test body reads the count.
  std::atomic<int> calls{0};
};

// A complete /mcp server for one test. The order of the members matters: the handler is given
// pointers to cfg and automation, so both are declared before it, and the server comes last so
// that it is destroyed first, while the handler its route calls still exists.
class Endpoint {
 public:
  // Starts with MCP enabled and kToken configured, so a test that wants another state has to
  // update cfg itself.
  Endpoint() : handler(&cfg, &automation) {
    (void)cfg.Update([](config::Settings& s) {
      s.MCPEnabled = true;
      s.MCPToken = kToken;
      return base::Ok();
    });
    auto router = std::make_shared<httpx::Router>();
    // The route takes any method, so that GET and DELETE reach the handler and get its own 405 or
    // 404 rather than an answer from the router.
    router->Any(
        "/mcp", [this](httpx::Request& req, httpx::ResponseWriter& w) { handler.ServeHTTP(req, w); },
        Handler::RouteOptions());
    server = std::make_unique<httpx::testing::TestServer>(router);
  }

  // One request on its own connection: method, extra header lines, body
  // (sent with a Content-Length unless a header line says otherwise).
  httpx::testing::RawResponse Send(const std::string& method, const std::string& headers, const std::string& body) {
    httpx::testing::RawClient c(server->addr());
    std::string req = method + " /mcp HTTP/1.1\r\nHost: " + server->addr() + "\r\nConnection: close\r\n" + headers;
    // A header line that already sets the framing is left alone. This lets a row declare 5000000
    // bytes and send none, or send chunks. The search is case-sensitive, so rows must spell these
    // two names exactly like this.
    if (headers.find("Transfer-Encoding") == std::string::npos && headers.find("Content-Length") == std::string::npos) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // The empty line that ends the header block is added here, which is why header strings passed
    // in end with just their own line break.
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    return c.Read();
  }

  config::AppConfig cfg;
  CountingAutomation automation;
  Handler handler;
  std::unique_ptr<httpx::testing::TestServer> server;
};

// Complete header lines, each with its CRLF, so that rows can join them in any order by plain
// concatenation.
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";
// Accepts event streams too, so single requests run with a context that is able to stream. The
// exact JSON bodies expected below show that an answer stays plain while no message is sent ahead
// of it.
const std::string kJSON = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// Encodes a body in HTTP chunks of at most 64 KiB: the size in hexadecimal, the data, then a
// zero-size chunk as the end mark. A body of 1048577 bytes becomes sixteen chunks of size 10000
// and one of size 1. An empty body gives the end mark alone.
std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += 64 * 1024) {
    std::string piece = body.substr(i, 64 * 1024);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Builds a tools/call request with id 7. The arguments are pasted in as raw JSON, not as a string,
// so a row can also pass something that is not an object, such as "[]".
std::string Call(const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
         "}}";
}

// The answer expected when a tool refuses its arguments: a normal result marked isError, sent with
// status 200, unlike the JSON-RPC error given for an unknown tool. The text is inserted without
// escaping, so callers write its quotes as \" themselves. Id 7 matches Call.
std::string ToolError(const std::string& text) {
  return R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + text + R"("}],"isError":true}})";
}

// One request with the answer it must get. The members after want have defaults, so most rows stop
// there and run with MCP enabled and kToken configured.
struct Case {
  std::string label;
  std::string method;
  std::string headers;
  std::string body;
  int status;
  std::string want;  // the exact body
  bool enabled = true;
  // The token set in the configuration, not the one sent; what the client presents is part of
  // headers.
  std::string token = kToken;
  // Rows write the name in lower case, the form used to look up response headers; an empty name
  // skips the check.
  std::string header_name = "";  // a response header to check
  std::string header_value = "";
};

// The rows pin the order of the checks as well as their answers. A disabled endpoint gives 404
// even with the right token, a blank configured token gives 503, and a cross-site request without
// a token gives 401 rather than 403, because the token is checked first.
TEST(MCPEndpoint, GateAndProtocolAnswers) {
  const std::string unauthorized = "unauthorized\n";
  const std::string origin_refused =
      "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does not "
      "match Host\n";
  // The id is null because the method is refused before any body is read, so no request id is
  // known yet.
  const std::string method_not_allowed =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Method Not Allowed: this server offers no event stream and keeps no session"}})";
  // One byte over the limit. Sent in chunks it declares no length, so the refusal must come from
  // the running count in the read loop, whereas the row declaring 1048577 bytes is refused from
  // the header alone. The blanks are no valid JSON, but the size is checked before parsing, hence
  // 413 and not 400.
  const std::string big(kMaxBodyBytes + 1, ' ');
  Endpoint e;
  // Built at run time because the server's address is known only once it has started. The gate
  // compares Origin with Host, and Send puts the same address in Host.
  const std::string self_origin = "Origin: http://" + e.server->addr() + "\r\n";

  const std::vector<Case> cases = {
      // The gate, in its order.
      {"disabled, even with the token", "POST", kAuth + kJSON, kPing, 404, "404 page not found\n", false},
      {"disabled GET", "GET", "", "", 404, "404 page not found\n", false},
      {"a token of blanks", "POST", kAuth + kJSON, kPing, 503, "MCP is enabled but no bearer token is configured\n",
       true, "   "},
      {"no Authorization", "POST", kJSON, kPing, 401, unauthorized, true, kToken, "www-authenticate",
       "Bearer realm=\"quillon-mcp\""},
      {"scheme in lower case", "POST", std::string("Authorization: bearer ") + kToken + "\r\n" + kJSON, kPing, 200,
       kPong},
      {"runs of white space", "POST", std::string("Authorization:  Bearer \t ") + kToken + " \r\n" + kJSON, kPing, 200,
       kPong},
      {"a third word", "POST", std::string("Authorization: Bearer ") + kToken + " more\r\n" + kJSON, kPing, 401,
       unauthorized},
      {"Bearer alone", "POST", "Authorization: Bearer\r\n" + kJSON, kPing, 401, unauthorized},
      {"another scheme", "POST", std::string("Authorization: Basic ") + kToken + "\r\n" + kJSON, kPing, 401,
       unauthorized},
      {"wrong token of the same length", "POST", "Authorization: Bearer s3cret-token-abd\r\n" + kJSON, kPing, 401,
       unauthorized},
      {"the token with more after it", "POST", std::string("Authorization: Bearer ") + kToken + "x\r\n" + kJSON, kPing,
       401, unauthorized},
      {"a prefix of the token", "POST", "Authorization: Bearer s3cret\r\n" + kJSON, kPing, 401, unauthorized},
      {"the gate answers before any body is read", "POST", kJSON + "Content-Length: 5000000\r\n", "", 401,
       unauthorized},
      {"cross-site without a token is still 401", "POST", "Sec-Fetch-Site: cross-site\r\n" + kJSON, kPing, 401,
       unauthorized},
      {"cross-site fetch", "POST", kAuth + "Sec-Fetch-Site: cross-site\r\n" + kJSON, kPing, 403,
       "cross-origin request detected from Sec-Fetch-Site header\n"},
      {"same-site is not same-origin", "POST", kAuth + "Sec-Fetch-Site: same-site\r\n" + kJSON, kPing, 403,
       "cross-origin request detected from Sec-Fetch-Site header\n"},
      {"same-origin fetch", "POST", kAuth + "Sec-Fetch-Site: same-origin\r\n" + kJSON, kPing, 200, kPong},
      {"user-initiated fetch", "POST", kAuth + "Sec-Fetch-Site: none\r\n" + kJSON, kPing, 200, kPong},
      {"foreign Origin without Sec-Fetch-Site", "POST", kAuth + "Origin: http://evil.example\r\n" + kJSON, kPing, 403,
       origin_refused},
      {"loopback Origin on another port", "POST", kAuth + "Origin: http://127.0.0.1:1\r\n" + kJSON, kPing, 403,
       origin_refused},
      {"own Origin", "POST", kAuth + self_origin + kJSON, kPing, 200, kPong},
      {"cross-site GET passes to the transport", "GET", kAuth + "Sec-Fetch-Site: cross-site\r\n", "", 405,
       method_not_allowed, true, kToken, "allow", "POST"},

      // The transport.
      {"DELETE: no session to end", "DELETE", kAuth, "", 405, method_not_allowed},
      {"wrong Content-Type", "POST", kAuth + "Content-Type: text/plain\r\nAccept: application/json\r\n", kPing, 415,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Unsupported Media Type: Content-Type must be application/json"}})"},
      {"Content-Type with parameters", "POST",
       kAuth + "Content-Type: Application/JSON; charset=utf-8\r\nAccept: application/json\r\n", kPing, 200, kPong},
      {"no Accept", "POST", kAuth + "Content-Type: application/json\r\n", kPing, 406,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Not Acceptable: the Accept header must allow application/json"}})"},
      {"Accept without JSON", "POST", kAuth + "Content-Type: application/json\r\nAccept: text/event-stream\r\n", kPing,
       406,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Not Acceptable: the Accept header must allow application/json"}})"},
      {"declared body above 1 MiB", "POST", kAuth + kJSON + "Content-Length: 1048577\r\n", "", 413,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request body exceeds the 1048576-byte limit"}})"},
      {"chunked body above 1 MiB", "POST", kAuth + kJSON + "Transfer-Encoding: chunked\r\n", Chunked(big), 413,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request body exceeds the 1048576-byte limit"}})"},
      {"malformed JSON", "POST", kAuth + kJSON, R"({"jsonrpc":"2.0",)", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"a request without id is a notification: no answer, no tool run", "POST", kAuth + kJSON,
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"quillon_download_video","arguments":{"url":"http://a/b"}}})",
       202, ""},
      {"notifications/initialized", "POST", kAuth + kJSON, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       202, ""},
      {"a null id", "POST", kAuth + kJSON, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"not JSON-RPC 2.0", "POST", kAuth + kJSON, R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a bare value", "POST", kAuth + kJSON, "42", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"unknown method", "POST", kAuth + kJSON, R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {"unknown tool", "POST", kAuth + kJSON, Call("nope", "{}"), 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {"arguments that are not an object", "POST", kAuth + kJSON, Call("quillon_get_job", "[]"), 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"},
      {"argument of the wrong type", "POST", kAuth + kJSON, Call("quillon_download_video", R"({"url":5})"), 200,
       ToolError(R"(invalid arguments: \"url\" must be a string)")},
      {"missing required argument", "POST", kAuth + kJSON, Call("quillon_get_job", "{}"), 200,
       ToolError(R"(invalid arguments: \"jobId\" is required)")},
      {"a header value that is no text", "POST", kAuth + kJSON,
       Call("quillon_download_video", R"({"url":"http://a/b","headers":{"Referer":1}})"), 200,
       ToolError(R"(invalid arguments: \"headers.Referer\" must be a string)")},
      {"a fractional bitrate", "POST", kAuth + kJSON,
       Call("quillon_extract_audio", R"({"assetId":"a","bitrateKbps":128.5})"), 200,
       ToolError(R"(invalid arguments: \"bitrateKbps\" must be an integer)")},
      {"an unknown argument", "POST", kAuth + kJSON, Call("quillon_get_job", R"({"jobId":"x","job_id":"x"})"), 200,
       ToolError(R"(invalid arguments: \"job_id\" is not a known argument)")},
      {"unsupported MCP-Protocol-Version", "POST", kAuth + kJSON + "MCP-Protocol-Version: 1999-01-01\r\n", kPing, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Bad Request: unsupported protocol version 1999-01-01"}})"},
      {"batch where the version has none", "POST", kAuth + kJSON + "MCP-Protocol-Version: 2025-06-18\r\n",
       "[" + kPing + "]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: protocol version 2025-06-18 has no batches"}})"},
      {"batch under 2025-03-26", "POST", kAuth + kJSON + "MCP-Protocol-Version: 2025-03-26\r\n",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
       200,
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: nope"}}])"},
      {"batch of notifications only", "POST", kAuth + kJSON,
       R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", 202, ""},
      {"empty batch", "POST", kAuth + kJSON, "[]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: empty batch"}})"},
      {"initialize inside a batch", "POST", kAuth + kJSON,
       R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])", 200,
       R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: initialize cannot be batched"}}])"},
      {"initialize without a version", "POST", kAuth + kJSON, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: protocolVersion must be a string"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      (void)e.cfg.Update([&](config::Settings& s) {
        // All rows share one endpoint, so both settings are written before each request; otherwise
        // a disabled or blank-token row would carry over into the next one.
        s.MCPEnabled = c.enabled;
        s.MCPToken = c.token;
        return base::Ok();
      });
    }
    // The counter is not reset between rows, so the check below compares it with its value just
    // before this request.
    int calls_before = e.automation.calls;
    auto r = e.Send(c.method, c.headers, c.body);
    ASSERT_TRUE(r.ok) << r.head;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.want);
    if (!c.header_name.empty()) {
      EXPECT_EQ(r.headers[c.header_name], c.header_value) << r.head;
    }
    // Covers 202 as well as the error statuses: the tools/call without an id names a real tool
    // with valid arguments, and an unchanged count shows that it did not run. Rows answered with
    // 200 are left out of this check.
    if (c.status != 200) {
      EXPECT_EQ(e.automation.calls, calls_before) << "a refused request reached a tool";
    }
  }
}

// A version the server knows is echoed back; one it does not know, here 2031-01-01, is answered
// with 2025-11-25 instead of an error.
TEST(MCPEndpoint, InitializeNegotiatesTheVersion) {
  Endpoint e;
  struct V {
    std::string asked, answered;
  };
  for (const V& v : std::vector<V>{{"2025-11-25", "2025-11-25"},
                                   {"2025-06-18", "2025-06-18"},
                                   {"2025-03-26", "2025-03-26"},
                                   {"2024-11-05", "2024-11-05"},
                                   {"2024-10-07", "2024-10-07"},
                                   {"2031-01-01", "2025-11-25"}}) {
    // No MCP-Protocol-Version header is sent, so the version asked for appears only in the
    // parameters and the transport falls back to its default for the request itself.
    auto r = e.Send("POST", kAuth + kJSON,
                    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + v.asked +
                        R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJson(r.body);
    ASSERT_TRUE(j) << r.body;
    // Compares a single parsed field, since the result may carry further members that this test
    // does not pin.
    EXPECT_EQ((*j)["result"]["protocolVersion"], v.answered) << v.asked;
    EXPECT_FALSE(r.headers.contains("mcp-session-id")) << "a stateless server issues no session";
  }
}

// The configuration is read per request: a change applies to the next one.
TEST(MCPEndpoint, ConfigurationChangesApplyToTheNextRequest) {
  Endpoint e;
  // Sets the baseline: the original token works before the change, so the 401 that follows can
  // only come from the new configuration.
  EXPECT_EQ(e.Send("POST", kAuth + kJSON, kPing).status, 200);
  {
    (void)e.cfg.Update([](config::Settings& s) {
      s.MCPToken = "another-token";
      return base::Ok();
    });
  }
  // The handler takes a fresh snapshot for each request, so the old token fails at once, without a
  // restart or a new handler.
  EXPECT_EQ(e.Send("POST", kAuth + kJSON, kPing).status, 401);
  EXPECT_EQ(e.Send("POST", "Authorization: Bearer another-token\r\n" + kJSON, kPing).status, 200);
  {
    (void)e.cfg.Update([](config::Settings& s) {
      s.MCPEnabled = false;
      return base::Ok();
    });
  }
  // The token is still the right one, but the enabled flag is checked before it, so the answer is
  // 404 and not 200.
  EXPECT_EQ(e.Send("POST", "Authorization: Bearer another-token\r\n" + kJSON, kPing).status, 404);
}

// Anything other than exactly two fields gives an empty string: "Bearer abc def" has three and
// "Bearer " has one. The gate treats that empty result as no token and answers 401.
TEST(BearerToken, SplitsAtWhiteSpaceRuns) {
  EXPECT_EQ(bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(bearerToken("BEARER\tabc"), "abc");
  EXPECT_EQ(bearerToken("Bearer abc def"), "");
  EXPECT_EQ(bearerToken("Bearer "), "");
  EXPECT_EQ(bearerToken("Token abc"), "");
  EXPECT_EQ(bearerToken(""), "");
  // Unequal lengths are refused before any byte is compared; the next line has equal lengths and
  // differs only in the last byte.
  EXPECT_FALSE(TokensEqual("", "abc"));
  EXPECT_FALSE(TokensEqual("abd", "abc"));
  EXPECT_TRUE(TokensEqual("abc", "abc"));
}

}  // namespace
}  // namespace quillon::mcpserver
