/*
 * Tests the command line at two levels: Run called in-process with string streams, and the built
 * program started as a child process, under a pseudo-terminal or through a pipe. FakeEngine stands
 * in for the engine: a test fills its answer queues with On, runs a command, then compares the
 * exit status, the output and the requests the engine recorded. Because the server works while a
 * command runs, its queues and records share one mutex. The last test runs the bash completion
 * script in bash itself.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "common/netx/free_port.h"
#include "common/procx/procx.h"
#include "internal/cli/client.h"
#include "internal/cli/progress.h"
#include "internal/pkg/downloader/runner/pty_runner.h"

namespace quillon::cli {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Clock = std::chrono::steady_clock;

// The tests that start a process need this binary to be built beforehand.
const std::string kProgram = std::string(QUILLON_BUILD_DIR) + "/bin/quillon";

procx::Command Program(std::vector<std::string> args) {
  procx::Command cmd;
  cmd.name = kProgram;
  cmd.args = std::move(args);
  return cmd;
}

// One request as the server received it. The arrival time lets a test measure the pause between
// two polls.
struct Seen {
  std::string method;
  std::string path;
  std::string content_type, accept, accept_language, api_key;
  std::string body;
  Clock::time_point at;
};

// The body is raw text, so a test can also send broken JSON or plain text with an error status.
struct Answer {
  int status = 200;
  std::string body;
};

// Wraps data as a successful reply; the code is the string "0". EnvelopeReading covers the numeric
// form.
Answer Envelope(const Json& data) { return {200, Json{{"code", "0"}, {"message", ""}, {"data", data}}.dump()}; }

// A progress or poll of 0 leaves the field out of the reply. The default hint of 300 lies above
// the client's floor of 250, so polling tests pause 300 ms per poll and not the 1500 ms fallback.
Json JobJSON(const std::string& id, const std::string& status, double progress = 0, int64_t poll = 300) {
  Json j = {{"jobId", id}, {"kind", "download"}, {"status", status}};
  if (progress != 0) j["progress"] = progress;
  if (poll != 0) j["nextPollMs"] = poll;
  return j;
}

// The automation routes of an engine, answering from queues the test fills;
// every request is recorded.
class FakeEngine {
 public:
  FakeEngine() {
    auto router = std::make_shared<httpx::Router>();
    for (const char* route : {"/automation/capabilities"}) {
      // The routes exist under two prefixes, so a test can tell whether a path given in the
      // endpoint is kept or replaced by the default one.
      router->GET(std::string("/api/v1") + route, Handle());
      router->GET(std::string("/custom") + route, Handle());
    }
    for (const char* route :
         {"/automation/downloads", "/automation/processes", "/automation/jobs/get", "/automation/jobs/cancel"}) {
      router->POST(std::string("/api/v1") + route, Handle());
      router->POST(std::string("/custom") + route, Handle());
    }
    // Started last, once the routes are registered.
    server_ = std::make_unique<httpx::testing::TestServer>(router);
  }

  std::string Endpoint() const { return server_->url("/api/v1"); }
  // The address without a path, for checking that the client adds /api/v1 by itself.
  std::string Base() const { return server_->url(""); }

  // Answers for a path, used in order; the last one repeats.
  void On(const std::string& route, std::vector<Answer> answers) {
    // A second call for the same route replaces what was left in its queue, so one engine can
    // serve several runs in a row.
    std::lock_guard lock(mu_);
    answers_[route] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Takes no lock of its own: Requests already locks the mutex, and locking a std::mutex twice in
  // one thread is undefined.
  size_t Count(const std::string& suffix) const {
    size_t n = 0;
    for (const auto& s : Requests()) n += s.path.ends_with(suffix);
    return n;
  }

 private:
  httpx::Handler Handle() {
    // Captures this, so the engine must stay alive as long as its server can call the handler.
    return [this](httpx::Request& req, httpx::ResponseWriter& w) {
      Seen s;
      s.method = std::string(req.Method());
      s.path = std::string(req.Path());
      s.content_type = std::string(req.Header().Get("Content-Type"));
      s.accept = std::string(req.Header().Get("Accept"));
      s.accept_language = std::string(req.Header().Get("Accept-Language"));
      s.api_key = std::string(req.Header().Get("X-AUTH-APIKEY"));
      s.body = std::string(req.Body());
      s.at = Clock::now();
      // Sent when the test queued nothing for the route, so an unexpected request shows up as an
      // HTTP 404 error.
      Answer a{404, "no answer"};
      {
        // Recording the request and taking its answer happen under one lock, so the order of the
        // records matches the order of the answers.
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        // Drops the prefix: /custom/automation/jobs/cancel looks up /automation/jobs/cancel, so
        // both prefixes share one queue. The registered routes all contain /automation, so find
        // succeeds.
        std::string route = s.path.substr(s.path.find("/automation"));
        if (auto it = answers_.find(route); it != answers_.end() && !it->second.empty()) {
          a = it->second.front();
          // The last answer stays in place. With two queued, the third request gets the second
          // answer again.
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    };
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Seen> seen_;
  // Declared last and so destroyed first: the server is gone before the queues and the mutex its
  // handler uses.
  std::unique_ptr<httpx::testing::TestServer> server_;
};

// The starting status of -1 is not one that Run returns.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs in-process with "1.2.3" as the version. By default the output is not a terminal and the
// context is never cancelled.
Outcome RunCLI(std::vector<std::string> args, Terminal term = {}, base::ContextPtr ctx = base::Background()) {
  std::ostringstream out, err;
  Outcome o;
  o.status = Run(args, out, err, "1.2.3", ctx, term);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Puts the global flag in front, since global flags have to come before the command name.
std::vector<std::string> With(const std::string& endpoint, std::vector<std::string> args) {
  args.insert(args.begin(), {"--endpoint", endpoint});
  return args;
}

// No engine is started here. Bad input has to be refused before a request goes out; otherwise the
// text would be a connection error.
TEST(CLITest, UsageAndRefusals) {
  const std::string usage = RootUsage() + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // exact unless prefix is set
    bool prefix = false;
  };
  // Status 2 marks errors found by Run itself, status 1 those found by a command. The endpoint is
  // checked before the help command is handled, so "help" with an ftp endpoint gives 2. "download
  // u --wait" shows that a flag after the positional argument is not read as a flag.
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"--json"}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"help", "extra", "--x"}, 0, usage, ""},
      {{"-h"}, 0, "", usage},
      {{"--help", "download"}, 0, "", usage},
      {{"--version"}, 0, "1.2.3\n", ""},
      {{"-version", "nope"}, 0, "1.2.3\n", ""},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"--json=maybe", "capabilities"}, 2, "", "invalid boolean value \"maybe\" for -json: parse error\n" + usage},
      {{"Download", "u"}, 2, "", "unknown command \"Download\"\n\n" + usage},
      {{"--endpoint", "ftp://127.0.0.1/", "capabilities"},
       2,
       "",
       "error: endpoint must be an absolute http or https URL\n"},
      {{"--endpoint", "ftp://127.0.0.1/", "help"}, 2, "", "error: endpoint must be an absolute http or https URL\n"},
      {{"--endpoint", "/api/v1", "job", "x"}, 2, "", "error: endpoint must be an absolute http or https URL\n"},
      {{"capabilities", "x"}, 1, "", "error: capabilities does not accept positional arguments\n"},
      {{"download"}, 1, "", "error: usage: quillon download [flags] <url>\n"},
      {{"download", "https://a/b.mp4", "--wait"}, 1, "", "error: usage: quillon download [flags] <url>\n"},
      {{"download", "a", "b"}, 1, "", "error: usage: quillon download [flags] <url>\n"},
      {{"process", "extract_audio"}, 1, "", "error: usage: quillon process [flags] <operation> <asset-id>\n"},
      {{"job"}, 1, "", "error: usage: quillon job [flags] <job-id>\n"},
      {{"job", "a", "--watch"}, 1, "", "error: usage: quillon job [flags] <job-id>\n"},
      {{"cancel"}, 1, "", "error: usage: quillon cancel <job-id>\n"},
      {{"cancel", "a", "b"}, 1, "", "error: usage: quillon cancel <job-id>\n"},
      {{"download", "--header", "Referer", "u"}, 1, "", "error: invalid header \"Referer\"; expected 'Name: Value'\n"},
      {{"download", "--header", "Referer:  ", "u"},
       1,
       "",
       "error: invalid header \"Referer:  \"; expected 'Name: Value'\n"},
      {{"download", "--header", ": v", "u"}, 1, "", "error: invalid header \": v\"; expected 'Name: Value'\n"},
      {{"process", "--settings", "[1]", "op", "a"}, 1, "", "error: invalid --settings JSON: ", true},
      {{"process", "--settings", "{", "op", "a"}, 1, "", "error: invalid --settings JSON: ", true},
      {{"process", "--set", " =x", "op", "a"}, 1, "", "error: invalid setting \" =x\"; expected key=value\n"},
      {{"process", "--set", "format", "op", "a"}, 1, "", "error: invalid setting \"format\"; expected key=value\n"},
      {{"download", "--json", "u"}, 1, "", "flag provided but not defined: -json\nUsage of download:\n", true},
      {{"download", "--timeout", "10", "u"}, 1, "", "invalid value \"10\" for flag -timeout: ", true},
  };
  for (const auto& c : cases) {
    Outcome o = RunCLI(c.args);
    std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << what;
    // Used where more text follows, such as the parser's own message or the list of flags.
    if (c.prefix) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << what << "\n" << o.err;
    } else {
      EXPECT_EQ(o.err, c.err) << what;
    }
  }
}

TEST(CLITest, CommandHelpListsItsFlagsAndExitsZero) {
  Outcome o = RunCLI({"download", "-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  // The flags come out in alphabetical order, not in the order RunDownload declares them. A switch
  // such as -wait has no type word, and a repeatable flag shows "value".
  EXPECT_EQ(o.err,
            "Usage of download:\n"
            "  -folder string\n    \tfolder relative to the Quillon download directory\n"
            "  -header value\n    \trequest header in 'Name: Value' form (repeatable)\n"
            "  -name string\n    \toutput file name\n"
            "  -timeout duration\n    \tmaximum wait time (for example 30m)\n"
            "  -wait\n    \twait until the job finishes\n");
  for (const char* cmd : {"process", "job", "cancel", "capabilities"}) {
    Outcome h = RunCLI({cmd, "--help"});
    EXPECT_EQ(h.status, 0) << cmd;
    EXPECT_TRUE(h.err.starts_with(std::string("Usage of ") + cmd + ":\n")) << h.err;
  }
  // Checks a single entry each for process and job, so adding another flag to them does not break
  // the test.
  EXPECT_NE(RunCLI({"process", "-h"}).err.find("  -set value\n    \tsetting in key=value form (repeatable)\n"),
            std::string::npos);
  EXPECT_NE(RunCLI({"job", "-h"}).err.find("  -watch\n    \twatch until the job finishes\n"), std::string::npos);
}

// Checks NormalizeEndpoint directly, without a request.
TEST(CLITest, EndpointNormalisation) {
  struct Case {
    const char* in;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:59673/api/v1"},
      {"  ", "http://127.0.0.1:59673/api/v1"},
      {" http://127.0.0.1:8080 ", "http://127.0.0.1:8080/api/v1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/v1"},
      {"HTTP://localhost:1/x/y/?q=1#f", "http://localhost:1/x/y"},
      {"https://127.0.0.1/custom//", "https://127.0.0.1/custom"},
      {"http://127.0.0.1:1/?", "http://127.0.0.1:1/api/v1"},
      {"ftp://127.0.0.1/", ""},
      {"127.0.0.1:8080", ""},
      {"http:///api/v1", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeEndpoint(c.in);
    // Tests the first character, so an empty string selects the branch that expects a refusal.
    if (*c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // The streamed *got is evaluated only when the assertion fails, which is when got holds a
      // value.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), "endpoint must be an absolute http or https URL");
    }
  }
}

TEST(CLITest, ScalarsHeadersAndSettings) {
  struct Case {
    const char* in;
    Json want;
  };
  // The order of the attempts shows here: "1" is a boolean before it can be an integer, and "tRUE"
  // is not an accepted spelling. INT64_MAX stays an integer, one more becomes a double, and 1e400
  // is beyond a double and stays text.
  const Case scalars[] = {
      {"1", true},
      {"t", true},
      {"TRUE", true},
      {"True", true},
      {"0", false},
      {"F", false},
      {"false", false},
      {"tRUE", "tRUE"},
      {"192", 192},
      {"-7", -7},
      {"+7", 7},
      {"48000", 48000},
      {"0.5", 0.5},
      {"-1.5e3", -1500.0},
      {".5", 0.5},
      {"1e400", "1e400"},
      {"nan", "nan"},
      {"inf", "inf"},
      {"0x10", "0x10"},
      {"mp3", "mp3"},
      {"", ""},
      {"+-5", "+-5"},
      {"1_000", "1_000"},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9223372036854775808.0},
  };
  for (const auto& c : scalars) {
    Json got = ParseScalar(c.in);
    EXPECT_EQ(got, c.want) << c.in << " gave " << got.dump();
    // The JSON comparison treats 7 and 7.0 as equal, so the type is compared too; a float in place
    // of an integer would otherwise pass.
    EXPECT_EQ(got.type(), c.want.type()) << c.in;
  }

  auto headers = ParseHeaders({"Referer: https://a/", "X-Token:1:2", " referer : b ", "Referer:c"});
  ASSERT_TRUE(headers);
  // The last "Referer" wins over the first. The lower-case name is a separate key, and only the
  // first colon splits, which leaves "1:2" whole.
  EXPECT_EQ(*headers, (Json{{"Referer", "c"}, {"X-Token", "1:2"}, {"referer", "b"}}));

  auto settings = ParseSettings(R"( {"format": "wav", "sampleRate": "48000", "keep": [1]} )",
                                {"format = mp3", "bitrateKbps=192", "normalizeVolume=1", "note= a=b "});
  ASSERT_TRUE(settings) << settings.error().Message();
  // "format" from --set replaces "wav". The quoted 48000 from the JSON stays a string, while
  // bitrateKbps=192 becomes a number. In "note= a=b " the second "=" belongs to the value and the
  // outer blanks are removed.
  EXPECT_EQ(*settings, (Json{{"format", "mp3"},
                             {"sampleRate", "48000"},
                             {"keep", {1}},
                             {"bitrateKbps", 192},
                             {"normalizeVolume", true},
                             {"note", "a=b"}}));
  EXPECT_EQ(*ParseSettings("  ", {}), Json::object());
  // A null object counts as no settings, and --set values still apply.
  EXPECT_EQ(*ParseSettings("null", {"a=b"}), (Json{{"a", "b"}}));

  EXPECT_EQ(NormalizeOperation(" Extract-Audio "), "extract_audio");
  EXPECT_EQ(NormalizeOperation("EXTRACT_AUDIO"), "extract_audio");
}

// Runs each command once against the engine and compares the request that arrived, not the printed
// result.
TEST(CLITest, RequestsSentForEachCommand) {
  FakeEngine engine;
  engine.On("/automation/capabilities", {Envelope(Json{{"downloadOperations", {"http"}}})});
  for (const char* route :
       {"/automation/downloads", "/automation/processes", "/automation/jobs/get", "/automation/jobs/cancel"}) {
    // The single answer repeats for the whole test. Its job is already final and not failed, so
    // the commands end with 0.
    engine.On(route, {Envelope(JobJSON("download:abc", "succeeded"))});
  }
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
    Json body;  // null: no body
    std::string api_key;
  };
  const std::string ep = engine.Endpoint();
  // Besides the plain forms, this covers an API key that is trimmed, the default path added to a
  // bare address, and a custom path that loses its trailing slash. The operation is normalized
  // while " Asset-1 " keeps its blanks. A URL with the invalid byte 0xff arrives with U+FFFD in
  // its place.
  const Case cases[] = {
      {With(ep, {"capabilities"}), "GET", "/api/v1/automation/capabilities", nullptr, ""},
      {{"--endpoint", engine.Base(), "--api-key", " k1 \n", "capabilities"},
       "GET",
       "/api/v1/automation/capabilities",
       nullptr,
       "k1"},
      {{"--endpoint", engine.Base() + "/custom/", "cancel", "x"},
       "POST",
       "/custom/automation/jobs/cancel",
       Json{{"jobId", "x"}},
       ""},
      {With(ep, {"download", "https://a/v.m3u8"}), "POST", "/api/v1/automation/downloads",
       Json{{"url", "https://a/v.m3u8"}, {"name", ""}, {"folder", ""}, {"headers", Json::object()}}, ""},
      {With(ep, {"download", "--name", "clip", "-folder=shows/a", "--header", "Referer: https://a/", "--header",
                 "X-A: 1", "--header", "Referer: https://b/", "https://a/v.m3u8"}),
       "POST", "/api/v1/automation/downloads",
       Json{{"url", "https://a/v.m3u8"},
            {"name", "clip"},
            {"folder", "shows/a"},
            {"headers", {{"Referer", "https://b/"}, {"X-A", "1"}}}},
       ""},
      {With(ep, {"process", "--settings", R"({"format":"wav","sampleRate":"44100"})", "--set", "format=mp3", "--set",
                 "bitrateKbps=192", "Extract-Audio", " Asset-1 "}),
       "POST", "/api/v1/automation/processes",
       Json{{"operation", "extract_audio"},
            {"assetId", " Asset-1 "},
            {"settings", {{"format", "mp3"}, {"sampleRate", "44100"}, {"bitrateKbps", 192}}}},
       ""},
      {With(ep, {"process", "extract_audio", "a1"}), "POST", "/api/v1/automation/processes",
       Json{{"operation", "extract_audio"}, {"assetId", "a1"}, {"settings", Json::object()}}, ""},
      {With(ep, {"download", "https://a/\xff.mp4"}), "POST", "/api/v1/automation/downloads",
       Json{{"url", "https://a/\xEF\xBF\xBD.mp4"}, {"name", ""}, {"folder", ""}, {"headers", Json::object()}}, ""},
      {With(ep, {"job", "download:abc"}), "POST", "/api/v1/automation/jobs/get", Json{{"jobId", "download:abc"}}, ""},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    std::string what = testing::PrintToString(c.args);
    Outcome o = RunCLI(c.args);
    EXPECT_EQ(o.status, 0) << what << "\n" << o.err;
    auto seen = engine.Requests();
    // Exactly one new request per command. It is an ASSERT because back() below needs a record to
    // exist.
    ASSERT_EQ(seen.size(), before + 1) << what;
    const Seen& s = seen.back();
    before = seen.size();
    EXPECT_EQ(s.method, c.method) << what;
    EXPECT_EQ(s.path, c.path) << what;
    EXPECT_EQ(s.accept, "application/json") << what;
    EXPECT_EQ(s.accept_language, "en-US") << what;
    EXPECT_EQ(s.api_key, c.api_key) << what;
    // A GET must carry neither a body nor a content type.
    if (c.body.is_null()) {
      EXPECT_EQ(s.body, "") << what;
      EXPECT_EQ(s.content_type, "") << what;
    } else {
      EXPECT_EQ(s.content_type, "application/json") << what;
      auto body = base::ParseJson(s.body);
      ASSERT_TRUE(body) << s.body;
      // Compared as parsed JSON, so the order of the keys in the body does not matter.
      EXPECT_EQ(*body, c.body) << what;
    }
  }
}

// Feeds raw replies to "job j" and checks how the client tells success, an API error and an
// unreadable reply apart.
TEST(CLITest, EnvelopeReading) {
  FakeEngine engine;
  struct Case {
    Answer answer;
    int status;
    std::string err;  // prefix
  };
  // A code of 0 passes as a number or a string, and null data is accepted. A missing or empty code
  // is an error that shows the bare message, or "request failed" when that is blank. The last case
  // is well-formed JSON with a message of 5 << 20 = 5242880 characters, and is expected to be
  // refused as an invalid response.
  const Case cases[] = {
      {{200, R"({"code":0,"message":"","data":{"jobId":"j","kind":"download","status":"running"}})"}, 0, ""},
      {{200, R"({"code":"0","data":null})"}, 0, ""},
      {{200, R"({"code":"10005","message":" download URL must use http or https \n","data":null})"},
       1,
       "error: Quillon API error 10005: download URL must use http or https\n"},
      {{200, R"({"code":10009,"message":""})"}, 1, "error: Quillon API error 10009: request failed\n"},
      {{200, R"({"message":"  "})"}, 1, "error: request failed\n"},
      {{200, R"({"code":"","message":"nope"})"}, 1, "error: nope\n"},
      {{500, " internal\n trouble \n"}, 1, "error: Quillon returned HTTP 500: internal\n trouble\n"},
      {{404, ""}, 1, "error: Quillon returned HTTP 404: \n"},
      {{200, "<html>"}, 1, "error: invalid Quillon response: "},
      {{200, R"([1])"}, 1, "error: invalid Quillon response: "},
      {{200, R"({"code":"0","message":5})"}, 1, "error: invalid Quillon response: "},
      {{200, R"({"code":"0","data":{"jobId":5}})"}, 1, "error: invalid Quillon response data: "},
      {{200, R"({"code":"0","data":{"jobId":"j","progress":"half"}})"}, 1, "error: invalid Quillon response data: "},
      {{200, R"({"code":"0","data":{"jobId":"j","outputs":[{"assetId":1}]}})"},
       1,
       "error: invalid Quillon response data: "},
      {{200, R"({"code":"0","data":"text"})"}, 1, "error: invalid Quillon response data: "},
      {{200, R"({"code":"0","data":{"jobId":"j","message":")" + std::string(5 << 20, 'x') + R"("}})"},
       1,
       "error: invalid Quillon response: "},
  };
  for (const auto& c : cases) {
    // Replaces the previous case's queue, so one engine serves the whole table.
    engine.On("/automation/jobs/get", {c.answer});
    Outcome o = RunCLI(With(engine.Endpoint(), {"job", "j"}));
    // Cut to 80 characters so that a failure does not print the 5 MiB body.
    std::string what = c.answer.body.substr(0, 80);
    EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
    // An empty prefix matches whatever was written, so the successful cases are judged by their
    // status alone.
    EXPECT_TRUE(o.err.starts_with(c.err)) << what << "\n" << o.err;
  }
}

TEST(CLITest, TextAndJSONOutput) {
  FakeEngine engine;
  // Mixes fields the client knows with unknown ones ("extra", "other"), and sets several known
  // fields to empty or zero to see which are printed.
  Json job = {{"jobId", "process:7"},
              {"kind", "process"},
              {"status", "succeeded"},
              {"progress", 100.0},
              {"speed", ""},
              {"message", "done"},
              {"extra", "dropped"},
              {"outputs",
               {{{"assetId", "a1"},
                 {"name", "song.mp3"},
                 {"path", "/m/song.mp3"},
                 {"mimeType", "audio/mpeg"},
                 {"sizeBytes", 2048},
                 {"other", 1}},
                {{"assetId", "a2"}, {"name", "cover"}, {"path", ""}, {"sizeBytes", 0}}}},
              {"error", ""},
              {"nextPollMs", 0}};
  engine.On("/automation/jobs/get", {Envelope(job)});
  Outcome text = RunCLI(With(engine.Endpoint(), {"job", "process:7"}));
  EXPECT_EQ(text.status, 0) << text.err;
  // The second asset has an empty path, so its line ends after the name with no trailing tab.
  EXPECT_EQ(text.out, "process:7\tsucceeded\nasset a1\tsong.mp3\t/m/song.mp3\nasset a2\tcover\n");
  EXPECT_EQ(text.err, "");

  Outcome json = RunCLI({"--endpoint", engine.Endpoint(), "--json", "job", "process:7"});
  EXPECT_EQ(json.status, 0) << json.err;
  ASSERT_TRUE(json.out.ends_with("}\n"));
  // Looks at the raw text, because the indentation and line breaks are gone once it has been
  // parsed.
  EXPECT_TRUE(json.out.starts_with("{\n  \"jobId\": \"process:7\",\n  \"kind\"")) << json.out;
  auto parsed = base::ParseOrderedJson(json.out);
  ASSERT_TRUE(parsed) << json.out;
  // The ordered parse keeps the printed key order, so this comparison checks the order as well.
  // The unknown fields, the empty speed and error, and the second asset's zero size are gone, and
  // 100.0 is printed as 100.
  EXPECT_EQ(parsed->dump(),
            R"({"jobId":"process:7","kind":"process","status":"succeeded","progress":100,"message":"done",)"
            R"("outputs":[{"assetId":"a1","name":"song.mp3","path":"/m/song.mp3","mimeType":"audio/mpeg",)"
            R"("sizeBytes":2048},{"assetId":"a2","name":"cover"}]})");

  // The second operation has an empty inputTypes and no outputTypes. The JSON output keeps the two
  // apart, as [] and null.
  Json caps = {{"downloadOperations", {"http", "https", "hls", "dash"}},
               {"processing",
                {{{"operation", "extract_audio"},
                  {"title", "Extract audio"},
                  {"ready", true},
                  {"inputTypes", {"video"}},
                  {"outputTypes", {"audio"}}},
                 {{"operation", "transcode_video_long"},
                  {"title", "T"},
                  {"ready", false},
                  {"reason", "ffmpeg is not configured"},
                  {"inputTypes", Json::array()}}}},
               {"asyncJobs", true},
               {"more", 1}};
  engine.On("/automation/capabilities", {Envelope(caps)});
  Outcome ct = RunCLI(With(engine.Endpoint(), {"capabilities"}));
  EXPECT_EQ(ct.status, 0) << ct.err;
  // Names are padded to 18 characters and followed by a blank, so "ready" starts in column 20. The
  // 20-character name is not cut and pushes its state to the right.
  EXPECT_EQ(ct.out,
            "Downloads: http, https, hls, dash\n"
            "extract_audio      ready\n"
            "transcode_video_long unavailable: ffmpeg is not configured\n");
  Outcome cj = RunCLI({"--json", "--endpoint", engine.Endpoint(), "capabilities"});
  auto cp = base::ParseOrderedJson(cj.out);
  ASSERT_TRUE(cp) << cj.out;
  EXPECT_EQ(
      cp->dump(),
      R"({"downloadOperations":["http","https","hls","dash"],"processing":[)"
      R"({"operation":"extract_audio","title":"Extract audio","ready":true,"inputTypes":["video"],"outputTypes":["audio"]},)"
      R"({"operation":"transcode_video_long","title":"T","ready":false,"reason":"ffmpeg is not configured",)"
      R"("inputTypes":[],"outputTypes":null}],"asyncJobs":true})");
}

TEST(CLITest, WaitPollsUntilFinalWithProgressLines) {
  FakeEngine engine;
  // The reply to the download request is the first state shown; the jobs/get queue supplies the
  // later ones.
  engine.On("/automation/downloads", {Envelope(JobJSON("download:t1", "queued"))});
  Json done = JobJSON("download:t1", "succeeded", 100, 0);
  done["outputs"] = {{{"assetId", "a9"}, {"name", "clip.mp4"}, {"path", "/d/clip.mp4"}}};
  Json running = JobJSON("download:t1", "running", 40.4);
  running["speed"] = "1.2MiB/s";
  Json faster = running;
  faster["speed"] = "3MiB/s";  // the same progress: no new line
  // Four polls at 300 ms each take about 1.2 s, well inside the one-minute timeout.
  engine.On("/automation/jobs/get",
            {Envelope(running), Envelope(faster), Envelope(JobJSON("download:t1", "running", 75.5)), Envelope(done)});
  Outcome o = RunCLI(With(engine.Endpoint(), {"download", "--wait", "--timeout", "1m", "https://a/clip.mp4"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "download:t1\tsucceeded\nasset a9\tclip.mp4\t/d/clip.mp4\n");
  // Progress is rounded, so 40.4 shows as 40% and 75.5 as 76%. The reply that changed only the
  // speed adds no line. The blank after the percent sign stays even when there is no speed.
  EXPECT_EQ(o.err,
            "download:t1 queued 0% \n"
            "download:t1 running 40% 1.2MiB/s\n"
            "download:t1 running 76% \n"
            "download:t1 succeeded 100% \n");
  // Four polls for three lines after the first: the reply with the new speed was fetched but not
  // shown.
  EXPECT_EQ(engine.Count("/jobs/get"), 4u);

  // With --json: the job only, no progress lines.
  engine.On("/automation/jobs/get", {Envelope(running), Envelope(done)});
  // The download route still repeats its queued answer, so only the job queue had to be refilled
  // for this second run.
  Outcome j = RunCLI({"--json", "--endpoint", engine.Endpoint(), "download", "--wait", "https://a/clip.mp4"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");
  EXPECT_EQ(base::ParseJson(j.out).value().value("status", ""), "succeeded");
}

// Covers the ways a job command ends, with and without waiting: failure, cancellation, timeout and
// a poll that breaks.
TEST(CLITest, WaitEndings) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Empty for commands that send no download request; the engine would answer such a request
    // with 404.
    std::vector<Answer> first;  // the answers of the starting request
    std::vector<Answer> polls;
    int status;
    std::string err_tail;
  };
  // Has both texts, so the expected "boom" proves that the error is preferred. The next job has a
  // blank error and must fall back to its message, and the bare one has neither.
  Json failed = JobJSON("download:f", "failed", 0, 0);
  failed["error"] = "boom";
  failed["message"] = "msg";
  Json failed_msg = JobJSON("download:f", "failed", 0, 0);
  failed_msg["error"] = "  ";
  failed_msg["message"] = "only message";
  Json failed_bare = JobJSON("download:f", "failed", 0, 0);
  // In the deadline case the polls come at about 300 and 600 ms, so 700 ms runs out in the third
  // pause; that is status 1 and not the interrupt's 130. The 503 case shows that a failed poll is
  // not repeated.
  const Case cases[] = {
      {"failed job",
       {"job", "--watch", "download:f"},
       {},
       {Envelope(JobJSON("download:f", "running")), Envelope(failed)},
       1,
       "error: job failed: boom\n"},
      {"message when no error",
       {"job", "download:f"},
       {},
       {Envelope(failed_msg)},
       1,
       "error: job failed: only message\n"},
      {"nothing said", {"job", "download:f"}, {}, {Envelope(failed_bare)}, 1, "error: job failed: unknown error\n"},
      {"already final, watched",
       {"job", "--watch", "download:f"},
       {},
       {Envelope(failed)},
       1,
       "error: job failed: boom\n"},
      {"cancelled is not a failure",
       {"job", "--watch", "download:f"},
       {},
       {Envelope(JobJSON("download:f", "cancelled", 0, 0))},
       0,
       ""},
      {"deadline",
       {"download", "--wait", "--timeout", "700ms", "u"},
       {Envelope(JobJSON("download:f", "running"))},
       {Envelope(JobJSON("download:f", "running"))},
       1,
       "error: context deadline exceeded\n"},
      {"a poll fails",
       {"download", "--wait", "u"},
       {Envelope(JobJSON("download:f", "queued"))},
       {{503, "busy"}},
       1,
       "error: Quillon returned HTTP 503: busy\n"},
      {"cancel prints a failed job and succeeds", {"cancel", "download:f"}, {}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    // A new engine for each case, so no answers carry over from the one before.
    FakeEngine engine;
    engine.On("/automation/downloads", c.first);
    engine.On("/automation/jobs/get", c.polls);
    // The cancel reply holds a failed job, yet the command is expected to print it and return 0.
    engine.On("/automation/jobs/cancel", {Envelope(failed)});
    Outcome o = RunCLI(With(engine.Endpoint(), c.args));
    EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.err;
    EXPECT_TRUE(o.err.ends_with(c.err_tail)) << c.what << "\n" << o.err;
    if (std::string(c.what) == "already final, watched") {
      // Compares the whole text, where the general check above looks at its end and would miss a
      // progress line in front.
      EXPECT_EQ(o.err, c.err_tail) << "no progress line for a final job";
      EXPECT_EQ(o.out, "download:f\tfailed\n");
    }
    if (std::string(c.what) == "cancel prints a failed job and succeeds") {
      EXPECT_EQ(o.out, "download:f\tfailed\n");
    }
  }
}

TEST(CLITest, ShortPollHintsWaitTheFallback) {
  FakeEngine engine;
  engine.On("/automation/jobs/get",
            {Envelope(JobJSON("download:p", "running", 1, 100)), Envelope(JobJSON("download:p", "succeeded", 0, 0))});
  Outcome o = RunCLI(With(engine.Endpoint(), {"job", "--watch", "download:p"}));
  EXPECT_EQ(o.status, 0) << o.err;
  auto seen = engine.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The bound is 50 ms under the fallback to leave room for timing differences. The times are
  // taken on arrival at the server.
  EXPECT_GE(seen[1].at - seen[0].at, 1450ms);
}

TEST(CLITest, InterruptStopsWaitingAndSaysHowToCancel) {
  FakeEngine engine;
  engine.On("/automation/downloads", {Envelope(JobJSON("download:r", "queued", 0, 300))});
  // The 5000 ms hint keeps the client waiting after its first poll, so a run that ignored the
  // interrupt would take over five seconds.
  engine.On("/automation/jobs/get", {Envelope(JobJSON("download:r", "running", 10, 5000))});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels the context from a second thread, because RunCLI blocks this one. cancel comes from a
  // structured binding and is copied into the lambda by name.
  std::thread interrupter([&, cancel = cancel] {
    // Waits for the first poll to be recorded, so the interrupt lands while the client is waiting
    // for the job. After 10 s it cancels anyway, so the test cannot hang here.
    for (auto until = Clock::now() + 10s; Clock::now() < until && engine.Count("/jobs/get") == 0;) {
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  auto started = Clock::now();
  Outcome o = RunCLI(With(engine.Endpoint(), {"download", "--wait", "https://a/v.mp4"}), {}, ctx);
  interrupter.join();
  EXPECT_LT(Clock::now() - started, 4s) << "the 5 s poll wait is cut short";
  // Neither a failure nor a success: the job goes on.
  EXPECT_EQ(o.status, 130);
  // The job is not printed on an interrupt, so a script reading the output does not take it for a
  // result.
  EXPECT_EQ(o.out, "");
  // The interrupt lands in the poll request or in the wait after it.
  EXPECT_TRUE(o.err.starts_with("download:r queued 0% \n")) << o.err;
  EXPECT_TRUE(
      o.err.ends_with("Stopped waiting; job download:r keeps running. To cancel it: quillon cancel download:r\n"))
      << o.err;
  // The notice replaces the usual error line.
  EXPECT_EQ(o.err.find("error: "), std::string::npos) << o.err;
  // Stopping the wait must not send a cancel request to the engine.
  EXPECT_EQ(engine.Count("/jobs/cancel"), 0u);
}

TEST(CLITest, LiveProgressLineOnATerminal) {
  struct Case {
    double progress;
    const char* speed;
    int columns;
    const char* want;
  };
  // The bar has 24 cells, so 50% fills 12. At 250 the bar stays full while the number is shown as
  // it came. At 40 columns the bar is dropped, and at 20 the text is cut to 19 characters, one
  // less than the width.
  const Case cases[] = {
      {0, "", 80, "download:x running [------------------------] 0%"},
      {50, "2MiB/s", 80, "download:x running [############------------] 50% 2MiB/s"},
      {100, "", 80, "download:x running [########################] 100%"},
      {250, "", 80, "download:x running [########################] 250%"},
      {50, "2MiB/s", 40, "download:x running 50% 2MiB/s"},
      {50, "2MiB/s", 20, "download:x running "},
  };
  for (const auto& c : cases) {
    // LiveLine is called directly, so these widths need no terminal.
    Job job;
    job.JobID = "download:x";
    job.Status = "running";
    job.Progress = c.progress;
    job.Speed = c.speed;
    EXPECT_EQ(LiveLine(job, c.columns), c.want) << c.progress << " " << c.columns;
  }

  FakeEngine engine;
  engine.On("/automation/jobs/get",
            {Envelope(JobJSON("download:x", "running", 50)), Envelope(JobJSON("download:x", "succeeded", 100, 0))});
  Outcome o = RunCLI(With(engine.Endpoint(), {"job", "--watch", "download:x"}), Terminal{true, 80});
  EXPECT_EQ(o.status, 0) << o.err;
  // Each redraw starts with a carriage return and ends with the escape that clears the rest of the
  // line, so a shorter text leaves nothing of a longer one behind. The only line feed comes at the
  // end, before the job itself is printed.
  EXPECT_EQ(o.err,
            "\rdownload:x running [############------------] 50%\x1b[K"
            "\rdownload:x succeeded [########################] 100%\x1b[K\n");
  EXPECT_EQ(o.out, "download:x\tsucceeded\n");
  Outcome j = RunCLI({"--json", "--endpoint", engine.Endpoint(), "job", "--watch", "download:x"}, Terminal{true, 80});
  EXPECT_EQ(j.err, "");
}

// The built program: an engine that is not there, the progress line under a
// pseudo-terminal and through a pipe, and a real interrupt.
class ProgramTest : public ::testing::Test {
 protected:
  // Run before each test by the framework, and called again inside one test to refill the queues.
  void SetUp() override {
    engine_.On("/automation/downloads", {Envelope(JobJSON("download:p1", "queued"))});
    engine_.On("/automation/jobs/get", {Envelope(JobJSON("download:p1", "running", 25)),
                                        Envelope(JobJSON("download:p1", "succeeded", 100, 0))});
  }
  FakeEngine engine_;
};

TEST_F(ProgramTest, EngineNotRunningFailsFastNamingTheEndpoint) {
  // A port that was just found free, so a connection to it should be refused at once.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(netx::FreeLoopbackPort());
  auto started = Clock::now();
  auto r = procx::CombinedOutput(base::Background(), Program({"--endpoint", endpoint, "capabilities"}));
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(r.exit_status, 1) << r.output;
  // The endpoint was given without a path; the message names the completed one, with /api/v1.
  EXPECT_TRUE(
      r.output.starts_with("error: cannot connect to Quillon at " + endpoint + "/api/v1 (is the app running?): "))
      << r.output;
}

TEST_F(ProgramTest, ProgressLineOnlyOnATerminal) {
  std::vector<std::string> args = {"--endpoint", engine_.Endpoint(), "download", "--wait", "https://a/v.mp4"};
  std::vector<std::string> lines;
  runner::PTYRunner pty;
  // Under the pseudo-terminal the program finds its error stream to be a terminal and should pick
  // the live view. The output arrives in pieces through the callback and is joined below.
  auto st = pty.Run(base::Background(), kProgram, args, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(st) << st.error().Message();
  std::string all = base::Join(lines, "\n");
  // 25% of 24 cells is 6.
  EXPECT_NE(all.find("download:p1 running [######------------------] 25%\x1b[K"), std::string::npos) << all;
  EXPECT_NE(all.find("download:p1\tsucceeded"), std::string::npos) << all;
  // The form used for pipes, with a blank and a line feed after the percent sign, must not appear
  // here.
  EXPECT_EQ(all.find("running 25% \n"), std::string::npos) << all;

  // The first run used up the "running" answer. Without a refill the second would see the job
  // succeed on its first poll and lack the 25% line.
  SetUp();
  auto piped = procx::CombinedOutput(base::Background(), Program(args));
  EXPECT_EQ(piped.exit_status, 0) << piped.output;
  // Both streams are read as one text, so this also checks that the progress comes out before the
  // job line.
  EXPECT_EQ(piped.output,
            "download:p1 queued 0% \ndownload:p1 running 25% \ndownload:p1 succeeded 100% \ndownload:p1\tsucceeded\n");
}

TEST_F(ProgramTest, InterruptEndsTheWaitNotTheJob) {
  // Replaces the queue with a 60 s hint, so the child sits in its pause when the signal arrives.
  engine_.On("/automation/jobs/get", {Envelope(JobJSON("download:p1", "running", 25, 60000))});
  // Start does not wait for the child, so this thread can watch the engine and send the signal.
  auto child = procx::Start(Program({"--endpoint", engine_.Endpoint(), "download", "--wait", "https://a/v.mp4"}));
  ASSERT_TRUE(child) << child.error().Message();
  // The first poll shows that the child is past its start-up and in the waiting loop. The limit of
  // 20 s keeps a child that does not get there from blocking the test.
  for (auto until = Clock::now() + 20s; Clock::now() < until && engine_.Count("/jobs/get") == 0;) {
    std::this_thread::sleep_for(10ms);
  }
  // Also stops the test before the signal if no poll arrived in time.
  ASSERT_EQ(engine_.Count("/jobs/get"), 1u);
  ASSERT_EQ(::kill((*child)->Pid(), SIGINT), 0);
  auto r = (*child)->Wait(base::Background());
  EXPECT_EQ(r.exit_status, 130) << r.output;
  EXPECT_TRUE(r.output.ends_with("keeps running. To cancel it: quillon cancel download:p1\n")) << r.output;
  // The context's own error text must not reach the user; the notice takes its place.
  EXPECT_EQ(r.output.find("context canceled"), std::string::npos) << r.output;
  EXPECT_EQ(engine_.Count("/jobs/cancel"), 0u);
}

// The bash completion script, run by bash itself on command lines in the
// making (the last word is the one being completed).
TEST(CompletionTest, CommandsFlagsAndValues) {
  // The words after the program name, and the proposals expected for the last one, joined by
  // blanks.
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{""}, "capabilities download process job cancel help"},
      {{"d"}, "download"},
      {{"--"}, "--endpoint --api-key --json --version --help"},
      {{"--endpoint", "j"}, ""},
      {{"--endpoint", "http://127.0.0.1:1", "j"}, "job"},
      {{"--endpoint=http://x", "--json", "c"}, "capabilities cancel"},
      {{"download", "--"}, "--name --folder --wait --timeout --header --help"},
      {{"download", "--name", "--w"}, ""},
      {{"download", "--name", "clip", "--w"}, "--wait"},
      {{"download", "https://a/b.mp4", "--w"}, ""},
      {{"process", "--s"}, "--settings --set"},
      {{"process", "--set", "format=mp3", "ex"}, "extract_audio"},
      {{"process", "extract_audio", "ex"}, ""},
      {{"job", "--w"}, "--watch"},
      {{"cancel", "-"}, "--help"},
  };
  const std::string script = std::string(QUILLON_SOURCE_DIR) + "/scripts/quillon-completion.bash";
  for (const auto& c : cases) {
    std::string words = "quillon";
    // Quoted, so that an empty word still takes its place in the bash array.
    for (const auto& w : c.words) words += " " + base::Quote(w);
    procx::Command cmd;
    cmd.name = "bash";
    // With bash -c the argument after the command text becomes $0, so the script's path is passed
    // without being quoted into the text. Word 0 is "quillon", which makes the number of typed
    // words the index of the last one.
    cmd.args = {"-c",
                "source \"$0\"; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(c.words.size()) +
                    "; _quillon; echo \"${COMPREPLY[*]}\"",
                script};
    auto r = procx::CombinedOutput(base::Background(), cmd);
    EXPECT_TRUE(r.ok()) << r.output;
    // echo adds the line feed, so a case without proposals prints an empty line.
    EXPECT_EQ(r.output, c.want + "\n") << words;
  }
}

}  // namespace
}  // namespace quillon::cli
