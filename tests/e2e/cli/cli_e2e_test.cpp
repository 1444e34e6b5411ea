// quillon end to end: the built program drives the engine program over its
// automation API; files come from a server on 127.0.0.1, aria2c downloads
// them and ffmpeg extracts their audio.
#include <gtest/gtest.h>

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
#include "common/procx/procx.h"
#include "tests/e2e/engine/engine_process.h"
#include "tests/e2e/engine/static_files.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;
using base::Json;

const std::string kProgram = std::string(QUILLON_BUILD_DIR) + "/bin/quillon";
// How long a test waits for a job to start running, and for the watching quillon to end.
constexpr auto kWait = 90s;

procx::Command Command(const std::string& program, std::vector<std::string> args) {
  procx::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  return cmd;
}

// The 180 s cap keeps a hanging program from blocking the suite. It is longer than the "2m" the
// tests pass to quillon, so quillon's own timeout comes first.
procx::RunResult RunProgram(const std::string& program, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 180s);
  procx::RunResult r = procx::CombinedOutput(ctx, Command(program, std::move(args)));
  cancel();
  return r;
}

// With csv=p=0 ffprobe prints bare values without section names, one line per stream. A failure
// comes back as text, so the caller's comparison fails and shows ffprobe's message.
std::string Probe(const std::string& file, const std::string& entries) {
  auto r = RunProgram("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", file});
  return r.ok() ? std::string(base::TrimSpace(r.output)) : "ffprobe failed: " + r.output;
}

// j has to be an object, since array elements have no keys.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every key of a job (and of its outputs) is one the record names.
void ExpectJobFields(const Json& job) {
  // A field the engine adds to a job or output must be listed here too, or the checks below fail.
  static const std::set<std::string> kJob = {"jobId",   "kind",    "status", "progress",  "speed",
                                             "message", "outputs", "error",  "nextPollMs"};
  static const std::set<std::string> kOutput = {"assetId", "name", "path", "mimeType", "sizeBytes"};
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(job.is_object()) << job.dump();
  for (const auto& k : Keys(job)) EXPECT_TRUE(kJob.contains(k)) << k << " in " << job.dump();
  // These three are required of every job; the other names are allowed but may be absent.
  for (const auto& k : {"jobId", "kind", "status"}) EXPECT_TRUE(job.contains(k)) << k;
  if (job.contains("outputs")) {
    for (const auto& o : job["outputs"]) {
      for (const auto& k : Keys(o)) EXPECT_TRUE(kOutput.contains(k)) << k << " in " << o.dump();
    }
  }
}

class CLIE2E : public ::testing::Test {
 protected:
  // Prepares the sources, then the file server, then the engine, each needing the one before in
  // the tests. The generated clip is 2 seconds long and has both a picture and a sound track, so
  // that audio extraction has something to take.
  void SetUp() override {
    fs::create_directories(Source());
    fs::create_directories(Home());
    auto made = RunProgram("ffmpeg", {"-hide_banner", "-loglevel",
                                      "error",        "-y",
                                      "-f",           "lavfi",
                                      "-i",           "testsrc=size=160x120:rate=15",
                                      "-f",           "lavfi",
                                      "-i",           "sine=frequency=440:sample_rate=44100",
                                      "-t",           "2",
                                      "-c:v",         "libx264",
                                      "-preset",      "ultrafast",
                                      "-pix_fmt",     "yuv420p",
                                      "-c:a",         "aac",
                                      "-b:a",         "64k",
                                      "-shortest",    (Source() / "clip.mp4").string()});
    ASSERT_TRUE(made.ok()) << made.output;
    // Copies under names of their own let a test hold one of them open without affecting clip.mp4
    // or the other copy.
    for (const char* copy : {"watched.mp4", "slow.mp4"}) fs::copy_file(Source() / "clip.mp4", Source() / copy);
    // The stream is a temporary, so the page is flushed and closed at the end of this statement,
    // before the server starts. Its relative link resolves to clip.mp4 beside the page.
    std::ofstream(Source() / "watch.html")
        << "<!doctype html><html><head><title>Clip page</title></head><body><video src=\"clip.mp4\"></video></body></html>";
    files_ = std::make_unique<StaticFiles>(Source());
    EngineOptions options;
    options.home = Home();
    options.default_plugin_repo = DefaultPluginRepo();
    engine_ = std::make_unique<EngineProcess>(std::move(options));
    ASSERT_TRUE(engine_->WaitHealthy()) << engine_->Diagnostics();
  }

  void TearDown() override {
    // Lets go of files a test may have left held before the engine is stopped. watched.mp4 may
    // have been released by its test already.
    for (const char* held : {"watched.mp4", "slow.mp4"}) files_->Release(held);
    if (engine_) engine_->Stop();
  }

  fs::path Source() const { return fs::path(tmp_.path()) / "source"; }
  fs::path Home() const { return fs::path(tmp_.path()) / "home"; }

  // quillon with the engine's endpoint and then args.
  procx::RunResult Quillon(std::vector<std::string> args) {
    args.insert(args.begin(), {"--endpoint", engine_->BaseURL()});
    return RunProgram(kProgram, std::move(args));
  }
  Json QuillonJSON(std::vector<std::string> args, int want_status = 0) {
    // Quillon() then puts the endpoint in front, giving "--endpoint URL --json capabilities": both
    // options come before the subcommand.
    args.insert(args.begin(), "--json");
    auto r = Quillon(std::move(args));
    EXPECT_EQ(r.exit_status, want_status) << r.output << engine_->Diagnostics();
    // The whole output has to parse as one JSON document, so a stray progress line would fail the
    // test even with --wait.
    auto j = base::ParseJson(r.output);
    EXPECT_TRUE(j) << r.output;
    return j ? *j : Json();
  }
  // Asks the engine directly over its API, giving a view of the job that does not depend on the
  // quillon program being tested.
  Json Job(const std::string& id) {
    auto data = engine_->Call("automation/jobs/get", {{"jobId", id}});
    EXPECT_TRUE(data) << data.error().Message();
    return data ? *data : Json();
  }

  // Members are destroyed in reverse order, so the temporary folder outlives the engine and the
  // file server that use it.
  quillon::testing::TempDir tmp_;
  std::unique_ptr<StaticFiles> files_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(CLIE2E, CapabilitiesAsTextAndJSON) {
  auto text = Quillon({"capabilities"});
  EXPECT_EQ(text.exit_status, 0) << text.output;
  EXPECT_TRUE(text.output.starts_with("Downloads: http, https, hls, dash\n")) << text.output;
  EXPECT_NE(text.output.find("\nextract_audio      ready\n"), std::string::npos) << text.output;

  Json caps = QuillonJSON({"capabilities"});
  // Parsed a second time into the ordered type, because the order of the keys as printed is what
  // is compared below.
  auto ordered = base::ParseOrderedJson(Quillon({"--json", "capabilities"}).output);
  ASSERT_TRUE(ordered);
  std::vector<std::string> order;
  for (auto it = ordered->begin(); it != ordered->end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"downloadOperations", "processing", "asyncJobs"}));
  EXPECT_EQ(caps["downloadOperations"], (Json{"http", "https", "hls", "dash"}));
  EXPECT_EQ(caps["asyncJobs"], true);
  ASSERT_FALSE(caps["processing"].empty()) << caps.dump();
  // These are the permitted names; a capability may leave some out, but an unknown one fails.
  const std::set<std::string> kCapability = {"operation", "title", "ready", "reason", "inputTypes", "outputTypes"};
  for (const auto& c : caps["processing"]) {
    for (const auto& k : Keys(c)) EXPECT_TRUE(kCapability.contains(k)) << k;
  }
  EXPECT_EQ(caps["processing"][0].value("operation", ""), "extract_audio");
}

// A download waited for until it succeeds, then its audio extracted as mp3.
TEST_F(CLIE2E, DownloadWaitThenExtractAudio) {
  // The name is given without an extension; the finished file is expected as clip.mp4.
  auto r = Quillon({"download", "--wait", "--timeout", "2m", "--name", "clip", files_->URL("clip.mp4")});
  ASSERT_EQ(r.exit_status, 0) << r.output << engine_->Diagnostics();
  // Through a pipe: plain progress lines, then the job and its asset.
  EXPECT_EQ(r.output.find("\x1b[K"), std::string::npos) << r.output;
  auto lines = base::Split(std::string(base::TrimSpace(r.output)), "\n");
  // At least one progress line, then the job line and the asset line, which are therefore the last
  // two.
  ASSERT_GE(lines.size(), 3u) << r.output;
  const std::string& head = lines[lines.size() - 2];
  ASSERT_TRUE(head.starts_with("download:") && head.ends_with("\tsucceeded")) << r.output;
  // The job line is the id, a tab and the status, so everything before the first tab is the id.
  const std::string job_id = head.substr(0, head.find('\t'));
  EXPECT_TRUE(lines[0].starts_with(job_id + " ")) << r.output;
  auto asset = base::Split(lines.back(), "\t");
  // The asset line has three tab-separated fields. The first is "asset " plus the id, so the id
  // starts at position 6; the last is the file's path.
  ASSERT_EQ(asset.size(), 3u) << lines.back();
  ASSERT_TRUE(asset[0].starts_with("asset ")) << lines.back();
  const std::string asset_id = asset[0].substr(6);
  EXPECT_EQ(asset[2], (engine_->DownloadDir() / "clip.mp4").string());

  // A separate quillon run looks the job up again: its record has to outlast the command that
  // created it and name the same asset.
  Json job = QuillonJSON({"job", job_id});
  ExpectJobFields(job);
  EXPECT_EQ(job.value("status", ""), "succeeded");
  EXPECT_EQ(job["outputs"][0].value("assetId", ""), asset_id);

  // The operation is written with a hyphen here although capabilities lists it as extract_audio;
  // the job must succeed with this spelling.
  Json audio = QuillonJSON({"process", "--wait", "--set", "format=mp3", "extract-audio", asset_id});
  ExpectJobFields(audio);
  EXPECT_EQ(audio.value("status", ""), "succeeded") << audio.dump(2);
  EXPECT_EQ(audio.value("kind", ""), "process");
  ASSERT_EQ(audio["outputs"].size(), 1u) << audio.dump(2);
  const std::string mp3 = audio["outputs"][0].value("path", "");
  EXPECT_TRUE(mp3.ends_with(".mp3")) << mp3;
  // Probes the file's content, since the .mp3 ending alone would not show that the audio was
  // converted.
  EXPECT_EQ(Probe(mp3, "stream=codec_name"), "mp3") << mp3;

  // A refusal of the engine's: its code and text, exit status 1.
  auto bad = Quillon({"process", "extract_audio", "no-such-asset"});
  EXPECT_EQ(bad.exit_status, 1) << bad.output;
  EXPECT_TRUE(bad.output.starts_with("error: Quillon API error 10005: ")) << bad.output;
  // ftp is not among the download types that capabilities lists, and it is refused with the same
  // code as the unknown asset.
  auto scheme = Quillon({"download", "ftp://127.0.0.1/x.mp4"});
  EXPECT_EQ(scheme.exit_status, 1) << scheme.output;
  EXPECT_TRUE(scheme.output.starts_with("error: Quillon API error 10005: ")) << scheme.output;
}

// A video page: its video is found and downloaded, not the page itself.
TEST_F(CLIE2E, DownloadOfAVideoPageGivesItsVideo) {
  Json job = QuillonJSON({"download", "--wait", "--timeout", "2m", "--name", "from page", files_->URL("watch.html")});
  ExpectJobFields(job);
  ASSERT_EQ(job.value("status", ""), "succeeded") << job.dump(2) << engine_->Diagnostics();
  ASSERT_EQ(job["outputs"].size(), 1u) << job.dump(2);
  const std::string path = job["outputs"][0].value("path", "");
  EXPECT_EQ(path, (engine_->DownloadDir() / "from page.mp4").string());
  // Two streams, picture first and then sound, show that the file is the clip and not the saved
  // HTML.
  EXPECT_EQ(Probe(path, "stream=codec_type"), "video\naudio") << path;
}

// A download held open by the file server: watched by one quillon while
// another looks at it; then a second one cancelled.
TEST_F(CLIE2E, WatchUntilDoneAndCancelASlowDownload) {
  // Without --wait the command returns as soon as the job exists. The server holds the file back,
  // so the job cannot finish before Release.
  Json queued = QuillonJSON({"download", files_->HeldURL("watched.mp4")});
  ExpectJobFields(queued);
  const std::string id = queued.value("jobId", "");
  ASSERT_TRUE(id.starts_with("download:")) << queued.dump();

  // Started in the background, so the test can release the file while this quillon is still
  // watching.
  auto watcher = procx::Start(Command(kProgram, {"--endpoint", engine_->BaseURL(), "job", "--watch", id}));
  ASSERT_TRUE(watcher) << watcher.error().Message();
  // Polls every 50 ms and ends on "running" or after kWait; the assertion after the loop tells the
  // two apart.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until && Job(id).value("status", "") != "running";) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(Job(id).value("status", ""), "running");
  // Released only once the job was seen running, so that state cannot be missed because the
  // download finished too quickly.
  files_->Release("watched.mp4");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto watched = (*watcher)->Wait(ctx);
  cancel();
  EXPECT_EQ(watched.exit_status, 0) << watched.output << engine_->Diagnostics();
  // On a loaded machine the watcher's first poll may already see the end,
  // so the succeeded line may be the first one.
  const std::string done_line = id + "\tsucceeded\nasset ";
  // Accepts the line at the very start or after a newline, never in the middle of another line.
  // Because done_line ends in "asset ", the asset must follow directly.
  EXPECT_TRUE(watched.output.starts_with(done_line) || watched.output.find("\n" + done_line) != std::string::npos)
      << watched.output;

  Json slow = QuillonJSON({"download", files_->HeldURL("slow.mp4")});
  const std::string slow_id = slow.value("jobId", "");
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until && Job(slow_id).value("status", "") != "running";) {
    std::this_thread::sleep_for(50ms);
  }
  // The answer shows the job at the moment of the request; the stop
  // follows.
  auto cancelled = Quillon({"cancel", slow_id});
  EXPECT_EQ(cancelled.exit_status, 0) << cancelled.output;
  // Only the id is checked, as the status may still be the one from before the stop.
  EXPECT_TRUE(cancelled.output.starts_with(slow_id + "\t")) << cancelled.output;
  // Waits for the stop to take effect. The test never releases slow.mp4, so the download cannot
  // complete and turn the result into "succeeded".
  auto watched_stop = Quillon({"job", "--watch", "--timeout", "60s", slow_id});
  // Watching a job that ends as cancelled still exits with 0.
  EXPECT_EQ(watched_stop.exit_status, 0) << watched_stop.output;
  EXPECT_TRUE(watched_stop.output.ends_with(slow_id + "\tcancelled\n")) << watched_stop.output;
  auto after = Quillon({"job", "--watch", slow_id});
  EXPECT_EQ(after.exit_status, 0) << after.output;
  EXPECT_EQ(after.output, slow_id + "\tcancelled\n") << "a final job is printed once, without progress lines";
}

}  // namespace
}  // namespace quillon::e2e
