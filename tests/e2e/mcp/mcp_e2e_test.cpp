// Automation end to end: the engine program on a fresh data folder with
// both default plugins, media served from 127.0.0.1, real aria2c and
// ffmpeg runs. The automation routes are driven over HTTP, and an agent
// built on the official MCP TypeScript SDK drives /mcp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/strings.h"
#include "common/base/temp_dir.h"
#include "common/httpx/client.h"
#include "common/procx/procx.h"
#include "tests/e2e/engine/engine_process.h"
#include "tests/e2e/engine/static_files.h"

// POSIX leaves this declaration to the program, and it must stand outside the namespaces to name
// the C library's variable. The two agent tests read it to build the environment they hand to
// node.
extern char** environ;

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;

// An upper limit, not a delay: WaitUntil returns as soon as its condition holds, so a large value
// costs time only in a failing test.
constexpr auto kWait = 90s;
// The same value goes into config.json in SetUp, into the Authorization header of the /mcp test
// and into MCP_TOKEN for the agents, so these have to change together.
constexpr const char* kToken = "e2e-token-0123456789abcdef";

// Polls the condition about every 50 ms until it holds or the timeout passes. The condition can
// run many times, on the calling thread, so it must be fit to repeat.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The steady clock keeps the deadline right when the system time is adjusted during a run.
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero timeout still checks once.
  return done();
}

// Runs a program to its end and returns its result with the combined output. Callers that pass env
// build the complete list, inherited variables included, rather than only their additions.
procx::RunResult RunProgram(const std::string& program, std::vector<std::string> args,
                            std::optional<std::vector<std::string>> env = std::nullopt) {
  // The limit covers the whole run, so a hung ffmpeg or agent ends as a failed result instead of
  // blocking the suite.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 180s);
  procx::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  procx::RunResult r = procx::CombinedOutput(ctx, cmd);
  cancel();
  return r;
}

// Returns the bare ffprobe values, since p=0 drops the section name from each csv row. A failed
// run comes back as text too, so the caller's comparison fails and prints the reason.
std::string Probe(const std::string& file, const std::string& entries) {
  auto r = RunProgram("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", file});
  return r.ok() ? std::string(base::TrimSpace(r.output)) : "ffprobe failed: " + r.output;
}

class AutomationE2E : public ::testing::Test {
 protected:
  // Order matters here: the clip must exist before it is copied, and config.json must be written
  // before the engine starts and reads its data folder.
  void SetUp() override {
    fs::create_directories(Source());
    fs::create_directories(Home());
    // A few seconds of test pattern with a tone.
    auto made = RunProgram("ffmpeg", {"-hide_banner", "-loglevel",
                                      "error",        "-y",
                                      "-f",           "lavfi",
                                      "-i",           "testsrc=size=160x120:rate=15",
                                      "-f",           "lavfi",
                                      "-i",           "sine=frequency=440:sample_rate=44100",
                                      "-t",           "3",
                                      "-c:v",         "libx264",
                                      "-preset",      "ultrafast",
                                      "-pix_fmt",     "yuv420p",
                                      "-c:a",         "aac",
                                      "-b:a",         "64k",
                                      "-shortest",    (Source() / "clip.mp4").string()});
    ASSERT_TRUE(made.ok()) << made.output;
    // Same bytes under separate names, because answers are held and released by file name: each
    // test can hold its own download without touching another file.
    for (const char* copy : {"first.mp4", "second.mp4", "slow.mp4", "same.mp4"}) {
      fs::copy_file(Source() / "clip.mp4", Source() / copy);
    }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // page is complete on disk before anything serves it.
    std::ofstream(Source() / "watch.html")
        << "<!doctype html><html><head><title>Clip page</title></head><body><video src=\"clip.mp4\"></video></body></html>";
    // The agent's pages come from a listed origin (CORS answers only those).
    std::ofstream(Home() / "config.json") << R"({"mcpEnabled": true, "allowedOrigins": ["http://agent.example"], )"
                                          << R"("mcpToken": ")" << kToken << R"("})";
    files_ = std::make_unique<StaticFiles>(Source());
    EngineOptions options;
    options.home = Home();
    options.default_plugin_repo = DefaultPluginRepo();
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    ASSERT_TRUE(engine_->WaitHealthy()) << engine_->Diagnostics();
  }

  void TearDown() override {
    // Held answers end first, so the engine's downloads end with them.
    for (const char* held : {"first.mp4", "slow.mp4", "same.mp4"}) files_->Release(held);
    if (engine_) engine_->Stop();
  }

  fs::path Source() const { return fs::path(tmp_.path()) / "source"; }
  fs::path Home() const { return fs::path(tmp_.path()) / "home"; }

  // Posts to an automation or other API route and returns the data. A refusal is recorded as a
  // non-fatal failure and yields a null Json, so tests that expect refusals use engine_->Send
  // instead.
  Json Call(const std::string& path, const Json& body) {
    auto data = engine_->Call(path, body);
    // The streamed text is evaluated only when the check fails, so the error is never read from a
    // successful result.
    EXPECT_TRUE(data) << data.error().Message() << engine_->Diagnostics();
    return data ? *data : Json();
  }
  Json Job(const std::string& id) { return Call("automation/jobs/get", {{"jobId", id}}); }
  // Polls until the job shows exactly this status. A job that ends in another status is still
  // polled for the full kWait, and a status that passes between two polls can be missed, so tests
  // wait for "running" only on held downloads.
  Json WaitJob(const std::string& id, const std::string& status) {
    // Kept outside the lambda so that the caller gets the very answer that ended the wait, without
    // another request.
    Json last;
    WaitUntil([&] {
      last = Job(id);
      return last.value("status", "") == status;
    });
    EXPECT_EQ(last.value("status", ""), status) << last.dump(2) << engine_->Diagnostics();
    return last;
  }

  // Declared first and so destroyed last: the engine and the file server are gone before the
  // folder they work in is removed.
  quillon::testing::TempDir tmp_;
  std::unique_ptr<StaticFiles> files_;
  std::unique_ptr<EngineProcess> engine_;
};

// Every refusal of the automation routes is code 10005: the catalogue text
// for a body of the wrong shape, the reason itself for everything else.
TEST_F(AutomationE2E, RoutesAnswerRefusalsWithTheirReason) {
  struct Case {
    std::string path, body, message;
  };
  const std::string shape = "Invalid request parameters";
  // The first four bodies have a wrong type or are not JSON; the others are well formed. An empty
  // object counts as well formed and gets the jobId format message. " extract_audio " gets past
  // the operation check and fails only at the asset, while "extract-audio" is refused by name.
  const std::vector<Case> cases = {
      {"automation/downloads", R"({"url":"http://h/v","headers":{"Referer":1}})", shape},
      {"automation/downloads", "not json", shape},
      {"automation/processes", R"({"operation":"extract_audio","settings":"loud"})", shape},
      {"automation/jobs/get", R"({"jobId":7})", shape},
      {"automation/downloads", R"({"url":"ftp://h/v.mp4"})", "download URL must use http or https"},
      {"automation/downloads", R"({"url":"http://h/v.mp4","name":"../up"})", "download name must be a plain file name"},
      {"automation/jobs/get", R"({"jobId":"Download:abc"})", "jobId must use the download:<id> or process:<id> format"},
      {"automation/jobs/get", R"({})", "jobId must use the download:<id> or process:<id> format"},
      {"automation/jobs/get", R"({"jobId":"download:nope"})", "download job not found"},
      {"automation/jobs/cancel", R"({"jobId":"process:nope"})", "processing job not found"},
      {"automation/processes", R"({"operation":"extract-audio","assetId":"a"})",
       "unsupported media operation: extract-audio"},
      {"automation/processes", R"({"operation":" extract_audio ","assetId":"nope"})", "input asset not found"},
  };
  for (const Case& c : cases) {
    // The raw body is sent so that "not json" reaches the route as it stands, and the envelope can
    // be read although it carries a refusal.
    auto r = engine_->Send("POST", "/api/v1/" + c.path, "application/json", c.body);
    ASSERT_TRUE(r) << r.error().Message();
    // A refusal is still HTTP 200; the outcome is in the envelope, whose code is a string and not
    // a number.
    EXPECT_EQ(r->status, 200);
    auto env = base::ParseJson(r->body);
    ASSERT_TRUE(env) << r->body;
    EXPECT_EQ(env->value("code", ""), "10005") << c.path << " " << c.body;
    EXPECT_EQ(env->value("message", ""), c.message) << c.path << " " << c.body;
  }
  auto caps = engine_->Send("GET", "/api/v1/automation/capabilities", "", "");
  ASSERT_TRUE(caps);
  // Compared as text, so a change in key order or spacing fails as well as a change in content.
  EXPECT_EQ(
      caps->body,
      R"({"code":"0","message":"","data":{"downloadOperations":["http","https","hls","dash"],"processing":[{"operation":"extract_audio","title":"Extract audio","ready":true,"inputTypes":["video"],"outputTypes":["audio"]}],"asyncJobs":true}})");
}

// One runner slot held by a download the file server keeps open, so the
// next job is seen queued, then running to its file, then failed once the
// file is gone.
TEST_F(AutomationE2E, DownloadJobGoesFromQueuedToSucceededAndReadsFailedWhenItsFileIsGone) {
  // Must come before the first download, as the queued status below depends on there being a
  // single slot.
  Call("config/set", {{"maxRunner", 1}});
  Json first = Call("automation/downloads", {{"url", files_->HeldURL("first.mp4")}, {"name", "first"}});
  ASSERT_TRUE(first.value("jobId", "").starts_with("download:")) << first.dump();
  // The slot has to be taken before the second job is started; otherwise the second could run at
  // once and never be seen queued.
  WaitJob(first["jobId"], "running");

  // The spaces around the name are deliberate: the file checked below is "second.mp4", so the name
  // is trimmed and given its extension.
  Json second = Call("automation/downloads", {{"url", files_->URL("second.mp4")}, {"name", " second "}});
  EXPECT_EQ(second.value("kind", ""), "download");
  EXPECT_EQ(second.value("status", ""), "queued") << second.dump();
  // The poll hint accompanies an unfinished job; the check after success expects the field to be
  // absent, not zero.
  EXPECT_EQ(second.value("nextPollMs", 0), 1500);
  EXPECT_EQ(Job(second["jobId"]).value("status", ""), "queued");

  // Ending the held answer lets the first download finish, which frees the slot for the queued
  // one.
  files_->Release("first.mp4");
  Json done = WaitJob(second["jobId"], "succeeded");
  EXPECT_FALSE(done.contains("nextPollMs")) << done.dump();
  ASSERT_EQ(done["outputs"].size(), 1u) << done.dump();
  const Json& out = done["outputs"][0];
  const fs::path file = engine_->DownloadDir() / "second.mp4";
  EXPECT_EQ(out.value("path", ""), file.string()) << done.dump();
  // The type of the default decides the type that is returned, so int64_t{0} reads the size as 64
  // bits where a plain 0 would read an int.
  EXPECT_EQ(out.value("sizeBytes", int64_t{0}), static_cast<int64_t>(fs::file_size(Source() / "second.mp4")));
  EXPECT_EQ(out.value("mimeType", ""), "video/mp4");
  EXPECT_FALSE(out.value("assetId", "").empty());
  // The asset is registered once: a second view names the same one.
  EXPECT_EQ(Job(second["jobId"])["outputs"][0].value("assetId", ""), out.value("assetId", ""));

  // Nothing tells the engine about the removal: the next job view has to notice the missing file
  // itself and turn a succeeded job into a failed one without outputs.
  fs::remove(file);
  Json gone = Job(second["jobId"]);
  EXPECT_EQ(gone.value("status", ""), "failed") << gone.dump();
  EXPECT_EQ(gone.value("error", ""), "output_missing");
  EXPECT_FALSE(gone.contains("outputs"));
}

// Twenty clients start the same URL at once: one task, one job, one run.
TEST_F(AutomationE2E, ConcurrentStartsOfOneURLMakeOneTaskAndOneJob) {
  // A held answer keeps the task unfinished while all the clients arrive, and keeps it running for
  // the checks that follow.
  const std::string url = files_->HeldURL("same.mp4");
  constexpr int kClients = 20;
  // Sized up front so that each thread writes only its own element; no lock is needed, and the
  // joins make the results visible here.
  std::vector<std::string> ids(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads start.
    clients.emplace_back([&, i] {
      auto r = engine_->Call("automation/downloads", {{"url", url}});
      // A failed start is stored as text, so a mix such as nineteen equal ids and one error makes
      // a set of two and fails the check below.
      ids[i] = r ? r->value("jobId", "") : "error: " + r.error().Message();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << base::Join(ids, "\n");
  Json page = Call("tasks/list", {{"page", 1}, {"pageSize", 100}});
  EXPECT_EQ(page.value("total", 0), 1) << page.dump(2);
  WaitJob(ids[0], "running");
  Json progress = Call("tasks/progress", Json::object());
  EXPECT_EQ(progress["list"].size(), 1u) << progress.dump(2);
}

// /mcp on the engine: outside the API-key check, inside CORS, and enabled
// or disabled by config/set from the next request on.
TEST_F(AutomationE2E, MCPEndpointFollowsTheConfigurationAndCORS) {
  httpx::Client client;
  // Sends one request to /mcp with just the headers given, so each check decides for itself
  // whether a token or an origin is present. Only POST carries a body, a JSON-RPC ping.
  auto send = [&](const std::string& method, std::vector<std::pair<std::string, std::string>> headers) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = engine_->BaseURL() + "/mcp";
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    if (method == "POST") req.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    auto r = client.Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpx::ClientResponse{};
  };
  const std::vector<std::pair<std::string, std::string>> call = {{"Authorization", std::string("Bearer ") + kToken},
                                                                 {"Content-Type", "application/json"},
                                                                 {"Accept", "application/json, text/event-stream"}};

  // A preflight carries no token, as browsers send none with it, and must be answered before
  // authorization is asked for.
  auto preflight = send("OPTIONS", {{"Origin", "http://agent.example"},
                                    {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "authorization, mcp-protocol-version"}});
  EXPECT_EQ(preflight.status, 204);
  // Header names are case-insensitive, so the list is lowered before the search.
  std::string allowed = base::ToLower(preflight.headers.Get("Access-Control-Allow-Headers"));
  EXPECT_NE(allowed.find("authorization"), std::string::npos) << allowed;
  EXPECT_NE(allowed.find("mcp-protocol-version"), std::string::npos) << allowed;
  auto unlisted = send("OPTIONS", {{"Origin", "http://elsewhere.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_FALSE(unlisted.headers.Has("Access-Control-Allow-Origin"));

  EXPECT_EQ(send("POST", {{"Content-Type", "application/json"}, {"Accept", "application/json"}}).status, 401);
  auto pong = send("POST", call);
  EXPECT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // Only the switch is sent. The token is left out of both updates, and the last check passes only
  // if a partial update leaves it in place.
  Call("config/set", {{"mcpEnabled", false}});
  auto off = send("POST", call);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
  Call("config/set", {{"mcpEnabled", true}});
  EXPECT_EQ(send("POST", call).status, 200) << "the token was kept";
}

// The agent: the SDK client initialises, lists the tools (checking their
// schemas), downloads, extracts audio and cancels a slow download; every
// structured result passes the SDK's output-schema check.
TEST_F(AutomationE2E, AnMCPAgentDownloadsAVideoExtractsItsAudioAndCancelsASlowDownload) {
  const fs::path dir = fs::path(QUILLON_SOURCE_DIR) / "tests/e2e/mcp";
  ASSERT_TRUE(fs::exists(dir / "node_modules/@modelcontextprotocol/sdk"))
      << "run `npm ci` in " << dir << " (scripts/setup.sh does)";
  std::vector<std::string> env;
  // The array ends with a null pointer; there is no count to go by.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Proxy settings of the test machine are dropped, in both spellings, so that they cannot
    // redirect the agent's requests to the local engine.
    if (kv.starts_with("http_proxy=") || kv.starts_with("https_proxy=") || kv.starts_with("HTTP_PROXY=") ||
        kv.starts_with("HTTPS_PROXY=")) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("MCP_URL=" + engine_->BaseURL() + "/mcp");
  env.push_back(std::string("MCP_TOKEN=") + kToken);
  env.push_back("VIDEO_URL=" + files_->URL("clip.mp4"));
  env.push_back("PAGE_URL=" + files_->URL("watch.html"));
  // Nothing in this test releases slow.mp4 before TearDown, so the download cannot finish before
  // the agent cancels it.
  env.push_back("SLOW_URL=" + files_->HeldURL("slow.mp4"));
  auto r = RunProgram("node", {(dir / "agent.mjs").string()}, env);
  ASSERT_TRUE(r.ok()) << r.output << engine_->Diagnostics();

  // The agent's result is the JSON on its last line; earlier lines may be other output. Without
  // the trim, a final newline would leave an empty last element.
  auto lines = base::Split(std::string(base::TrimSpace(r.output)), "\n");
  auto found = base::ParseJson(lines.back());
  ASSERT_TRUE(found && found->is_object()) << r.output;
  const std::string audio = found->value("audio", "");
  EXPECT_EQ(Probe(audio, "stream=codec_name,channels"), "mp3,1") << audio;
  // The leading zero keeps std::stod from throwing: "3.03" becomes "03.03" and reads as 3.03,
  // while an error text becomes "0ffprobe failed..." and reads as 0, which fails the next check
  // with a message.
  const double seconds = std::stod("0" + Probe(audio, "format=duration"));
  EXPECT_NEAR(seconds, 3.0, 0.5) << audio;
  EXPECT_EQ(fs::path(audio).parent_path(), fs::path(found->value("video", "")).parent_path());
  const std::string page_video = found->value("pageVideo", "");
  // ffprobe prints one row per stream, hence the newline between the two types.
  EXPECT_EQ(Probe(page_video, "stream=codec_type"), "video\naudio") << page_video;
}

// An agent waits for a job instead of polling it: quillon_get_job with
// waitSeconds answers once the download ends, well before the wait is up,
// and streams progress notifications to the SDK client's onprogress
// meanwhile.
TEST_F(AutomationE2E, AnMCPAgentWaitsForAJobWithProgress) {
  const fs::path dir = fs::path(QUILLON_SOURCE_DIR) / "tests/e2e/mcp";
  ASSERT_TRUE(fs::exists(dir / "node_modules/@modelcontextprotocol/sdk"))
      << "run `npm ci` in " << dir << " (scripts/setup.sh does)";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("http_proxy=") || kv.starts_with("https_proxy=") || kv.starts_with("HTTP_PROXY=") ||
        kv.starts_with("HTTPS_PROXY=")) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("MCP_URL=" + engine_->BaseURL() + "/mcp");
  env.push_back(std::string("MCP_TOKEN=") + kToken);
  env.push_back("SLOW_URL=" + files_->HeldURL("slow.mp4"));
  // The download is let go three seconds after it began, while the agent
  // waits.
  std::atomic<bool> released = false;
  // Runs beside the agent because RunProgram blocks this thread until node exits. If no request
  // for the file arrives, the wait gives up after kWait and the release still happens.
  std::thread releaser([&] {
    // The three seconds count from the file server's first held request, so the time node needs to
    // start does not shorten them.
    WaitUntil([&] { return files_->HeldRequests("slow.mp4") > 0; });
    std::this_thread::sleep_for(3s);
    files_->Release("slow.mp4");
    released = true;
  });
  auto r = RunProgram("node", {(dir / "waiting_agent.mjs").string()}, env);
  // Joined before any ASSERT, since a failing ASSERT returns from the test and destroying a thread
  // that is still joinable ends the whole process.
  releaser.join();
  ASSERT_TRUE(released);
  ASSERT_TRUE(r.ok()) << r.output << engine_->Diagnostics();

  auto lines = base::Split(std::string(base::TrimSpace(r.output)), "\n");
  auto found = base::ParseJson(lines.back());
  ASSERT_TRUE(found && found->is_object()) << r.output;
  EXPECT_EQ((*found)["job"].value("status", ""), "succeeded") << r.output;
  EXPECT_LT(found->value("tookMs", 0), 40000) << "the wait ended with the job, not with the time";
  // The bound sits below the three seconds of holding because the wait starts after the download:
  // a call made half a second in would last about 2500 ms.
  EXPECT_GE(found->value("tookMs", 0), 2000) << "the call waited for the job " << r.output;
  const Json& progress = (*found)["progress"];
  ASSERT_TRUE(progress.is_array() && !progress.empty()) << r.output;
  // Starts below any real progress so that a first report of 0 passes. Repeats are allowed, so 0,
  // 40, 40, 100 is accepted, but 40 followed by 30 is not.
  double last = -1;
  for (const Json& p : progress) {
    EXPECT_EQ(p.value("total", 0.0), 100.0) << p.dump();
    EXPECT_GE(p.value("progress", -1.0), last) << p.dump();
    last = p.value("progress", -1.0);
    EXPECT_FALSE(p.value("message", "").empty()) << p.dump();
  }
}

}  // namespace
}  // namespace quillon::e2e
