// Real downloads through the shipped default plugins: a VOD HLS stream, a
// DASH stream with separate video and audio, and a plain MP4, all made with
// ffmpeg and served from 127.0.0.1, fetched by the engine with yt-dlp or
// aria2c and checked with ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/strings.h"
#include "common/base/temp_dir.h"
#include "common/httpx/router.h"
#include "common/httpx/test_support.h"
#include "common/netx/free_port.h"
#include "common/procx/procx.h"
#include "tests/e2e/engine/engine_process.h"
#include "tests/e2e/engine/event_stream.h"
#include "tests/e2e/engine/media_check.h"
#include "tests/e2e/engine/static_files.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;

constexpr double kSourceSeconds = 5;

// The source media, made once per test program: the same few seconds of
// test pattern with a tone as a plain MP4, as HLS segments and as DASH with
// one adaptation set for video and one for audio.
struct SourceMedia {
  quillon::testing::TempDir dir;
  std::string error;  // empty when every fixture was made
  double seconds = 0;
  std::unique_ptr<StaticFiles> files;
};

std::unique_ptr<SourceMedia> made_media;

// The media and its folder go when the test program ends.
class MediaCleanup : public ::testing::Environment {
 public:
  void TearDown() override { made_media.reset(); }
};
[[maybe_unused]] ::testing::Environment* const media_cleanup = ::testing::AddGlobalTestEnvironment(new MediaCleanup);

const SourceMedia& Media() {
  if (made_media == nullptr) {
    made_media = std::make_unique<SourceMedia>();
    SourceMedia* m = made_media.get();
    const fs::path root = m->dir.path();
    fs::create_directories(root / "hls");
    fs::create_directories(root / "dash");
    const std::string mp4 = (root / "clip.mp4").string();
    struct Step {
      std::vector<std::string> args;
    };
    const std::vector<Step> steps = {
        {{"-f",       "lavfi",     "-i",        "testsrc=size=160x120:rate=15",
          "-f",       "lavfi",     "-i",        "sine=frequency=440:sample_rate=44100",
          "-t",       "5",         "-c:v",      "libx264",
          "-preset",  "ultrafast", "-g",        "15",
          "-pix_fmt", "yuv420p",   "-c:a",      "aac",
          "-b:a",     "64k",       "-shortest", mp4}},
        {{"-i", mp4, "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
          (root / "hls" / "seg%03d.ts").string(), (root / "hls" / "index.m3u8").string()}},
        {{"-i", mp4, "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "dash", "-seg_duration", "1", "-use_template",
          "1", "-use_timeline", "0", "-adaptation_sets", "id=0,streams=v id=1,streams=a",
          (root / "dash" / "manifest.mpd").string()}},
    };
    for (const auto& step : steps) {
      std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
      args.insert(args.end(), step.args.begin(), step.args.end());
      auto r = RunProgram("ffmpeg", args);
      if (!r.ok()) {
        m->error = "ffmpeg " + base::Join(args, " ") + ": " + r.error->Message() + "\n" + r.output;
        return *m;
      }
    }
    m->seconds = ProbeDuration(mp4);
    m->files = std::make_unique<StaticFiles>(root);
  }
  return *made_media;
}

// The stream package's progress filter on yt-dlp's real line shapes: the
// figures it reports only grow and cover the whole download, other lines
// and the exit status pass unchanged.
struct FilterCase {
  std::string label;
  std::vector<std::string> lines;  // what the downloader prints
  std::vector<double> percents;    // the figures the filter must report
};

TEST(StreamProgressFilter, ReportsTheWholeDownload) {
  const std::string filter = std::string(QUILLON_SOURCE_DIR) + "/plugins/quillon-core/progress.py";
  const std::vector<FilterCase> cases = {
      {"video and audio, with per-thread figures",
       {"[quillon] formats=0+1", "[download]  10.0% of ~ 4.85KiB at 50.16KiB/s ETA 00:00 (frag 0/6)",
        "[download]  40.0% of ~ 37.31KiB at 1.00MiB/s ETA 00:00 (frag 2/6)",
        "[download]  20.9% of ~ 37.31KiB at 625.78KiB/s ETA 00:00 (frag 1/6)",
        "[download] 100% of   59.46KiB in 00:00:00 at 665.18KiB/s",
        "[download]  30.0% of ~ 4.48KiB at 53.96KiB/s ETA 00:00 (frag 0/6)",
        "[download]  10.0% of ~ 4.48KiB at 53.96KiB/s ETA 00:00 (frag 0/6)",
        "[download] 100% of   42.03KiB in 00:00:00 at 530.85KiB/s"},
       {5, 20, 20, 50, 65, 65, 100}},
      {"one muxed part",
       {"[quillon] formats=hls-94", "[download]   0.5% of ~ 115.66KiB at 43.93KiB/s ETA 00:02 (frag 0/5)",
        "[download] 100.0% of ~ 114.01KiB at 2.41MiB/s ETA 00:00 (frag 5/5)",
        "[download] 100% of  114.01KiB in 00:00:00 at 1011.45KiB/s"},
       {0.5, 100, 100}},
      {"no formats line counts as one part",
       {"[download]  12.5% of ~ 1.00MiB at 1.00MiB/s ETA 00:01",
        "[download]   2.0% of ~ 1.00MiB at 1.00MiB/s ETA 00:01"},
       {12.5, 12.5}},
      {"a percentage beyond 100 is capped", {"[download] 250.0% of ~ 1.00MiB at 1.00MiB/s ETA 00:00"}, {100}},
  };
  const std::vector<std::string> passed = {"[quillon] Destination: /tmp/a b.mp4", "ERROR: [generic] boom"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    quillon::testing::TempDir tmp;
    {
      std::ofstream out(tmp / "lines.txt");
      for (const auto& l : c.lines) out << l << "\n";
      for (const auto& l : passed) out << l << "\n";
    }
    auto r = RunProgram("python3", {filter, "sh", "-c", "cat \"$1\"; exit 3", "sh", tmp / "lines.txt"});
    EXPECT_EQ(r.exit_status, 3) << r.output;
    std::vector<double> percents;
    std::vector<std::string> others;
    size_t progress_index = 0;
    std::vector<std::string> input_progress;
    for (const auto& l : c.lines) {
      if (l.starts_with("[download]")) input_progress.push_back(l);
    }
    for (const auto& line : base::Split(std::string(base::TrimSpace(r.output)), "\n")) {
      if (!line.starts_with("[download]")) {
        if (!line.starts_with("[quillon] formats=")) others.push_back(line);
        continue;
      }
      const std::string rest(base::TrimSpace(line.substr(10)));
      percents.push_back(std::stod(rest));
      // Everything after the figure is yt-dlp's own text.
      ASSERT_LT(progress_index, input_progress.size()) << r.output;
      const std::string& in = input_progress[progress_index++];
      EXPECT_EQ(line.substr(line.find('%')), in.substr(in.find('%'))) << line;
    }
    EXPECT_EQ(percents, c.percents) << r.output;
    EXPECT_EQ(others, passed) << r.output;
  }
}

struct ProgressSample {
  std::string status;
  double percent = 0;
};

struct DownloadCase {
  std::string label;
  std::string path;  // below the file server's root
  std::string type;  // the plugin the match rules must pick
  std::string streams;
  // Served held until the task is seen downloading: a small file would
  // otherwise be fetched before the first look at the task's progress.
  bool held = false;
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.label << " " << c.path; }

class MediaDownloadE2E : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(MediaDownloadE2E, DownloadsThroughTheDefaultPlugin) {
  const DownloadCase& c = GetParam();
  const SourceMedia& media = Media();
  ASSERT_TRUE(media.error.empty()) << media.error;
  ASSERT_NEAR(media.seconds, kSourceSeconds, 0.2);

  quillon::testing::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.default_plugin_repo = DefaultPluginRepo();
  EngineProcess engine(options);
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();
  EventStream events(engine.BaseURL());
  ASSERT_TRUE(events.WaitConnected()) << engine.Diagnostics();

  const std::string url = c.held ? media.files->HeldURL(c.path) : media.files->URL(c.path);
  bool released = !c.held;
  auto created = engine.Call("tasks/create", {{"name", c.label}, {"url", url}, {"downloadNow", true}});
  ASSERT_TRUE(created) << created.error().Message() << engine.Diagnostics();
  const std::string id = (*created)["id"].get<std::string>();
  auto failure = [&] {
    auto logs = engine.Call("tasks/logs", {{"id", id}});
    return "--- task log\n" + (logs ? logs->dump() : logs.error().Message()) + "\n" + engine.Diagnostics();
  };

  // Polls the scheduler's view of the task until it ends.
  std::vector<ProgressSample> samples;
  std::string type;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto progress = engine.Call("tasks/progress");
    ASSERT_TRUE(progress) << progress.error().Message() << failure();
    for (const auto& t : (*progress)["list"]) {
      if (t.value("id", "") != id) continue;
      type = t.value("type", "");
      samples.push_back({t.value("status", ""), t.value("percent", -1.0)});
    }
    if (!released && !samples.empty() && samples.back().status == "downloading") {
      media.files->Release(c.path);
      released = true;
    }
    if (!samples.empty() && (samples.back().status == "success" || samples.back().status == "failed" ||
                             samples.back().status == "stopped")) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(samples.empty()) << "the task never showed in tasks/progress" << failure();
  ASSERT_EQ(samples.back().status, "success") << failure();
  EXPECT_EQ(type, c.type);

  // From a low first figure to 100, never backwards.
  EXPECT_LT(samples.front().percent, 100) << "first status " << samples.front().status;
  EXPECT_GE(samples.front().percent, 0);
  EXPECT_EQ(samples.back().percent, 100);
  for (size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GE(samples[i].percent, samples[i - 1].percent)
        << "progress went back at sample " << i << " (" << samples[i].status << ")";
  }

  auto success = events.WaitFor(
      [&](const SSEEvent& e) { return e.name == "download-success" && e.data.value("id", "") == id; }, 30s);
  EXPECT_TRUE(success.has_value()) << failure();
  for (const auto& e : events.Events()) {
    EXPECT_NE(e.name, "download-failed") << e.data.dump();
  }
  bool started = false;
  for (const auto& e : events.Events())
    started = started || (e.name == "download-start" && e.data.value("id", "") == id);
  EXPECT_TRUE(started);

  auto list = engine.Call("tasks/list", {{"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(list) << list.error().Message();
  std::string file_path, status;
  for (const auto& t : (*list)["list"]) {
    if (t.value("id", "") != id) continue;
    file_path = t.value("filePath", "");
    status = t.value("status", "");
  }
  EXPECT_EQ(status, "success");
  ASSERT_FALSE(file_path.empty()) << list->dump(2) << failure();
  ASSERT_TRUE(fs::is_regular_file(file_path)) << file_path;
  EXPECT_TRUE(file_path.starts_with(engine.DownloadDir().string())) << file_path;

  const double seconds = ProbeDuration(file_path);
  std::cout << "[ measured ] " << c.label << ": source " << media.seconds << " s, output " << seconds << " s ("
            << fs::path(file_path).filename().string() << ", " << samples.size() << " progress samples)\n";
  EXPECT_NEAR(seconds, media.seconds, 0.5);
  EXPECT_EQ(ProbeStreams(file_path), c.streams);
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

// A stopped HLS download started again: yt-dlp keeps the fragments it had
// and asks only for the rest. The first two fragments are served at once,
// the later ones stall after a quarter until released.
TEST(StreamResumeE2E, StoppedStreamContinuesWithTheFragmentsItLacks) {
  const SourceMedia& media = Media();
  ASSERT_TRUE(media.error.empty()) << media.error;
  for (const char* free : {"hls/index.m3u8", "hls/seg000.ts", "hls/seg001.ts"}) media.files->Release(free);

  quillon::testing::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.default_plugin_repo = DefaultPluginRepo();
  EngineProcess engine(options);
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();
  EventStream events(engine.BaseURL());
  ASSERT_TRUE(events.WaitConnected()) << engine.Diagnostics();

  auto created = engine.Call(
      "tasks/create", {{"name", "resumed"}, {"url", media.files->HeldURL("hls/index.m3u8")}, {"downloadNow", true}});
  ASSERT_TRUE(created) << created.error().Message() << engine.Diagnostics();
  const std::string id = (*created)["id"].get<std::string>();
  auto failure = [&] {
    auto logs = engine.Call("tasks/logs", {{"id", id}});
    return "--- task log\n" + (logs ? logs->dump() : logs.error().Message()) + "\n" + engine.Diagnostics();
  };
  auto wait_event = [&](const std::string& name) {
    return events.WaitFor([&](const SSEEvent& e) { return e.name == name && e.data.value("id", "") == id; }, 120s)
        .has_value();
  };
  // Stopped once the two free fragments are in (two of five: 40 %) and the
  // third is under way.
  auto percent = [&] {
    auto progress = engine.Call("tasks/progress");
    if (progress) {
      for (const auto& t : (*progress)["list"]) {
        if (t.value("id", "") == id) return t.value("percent", 0.0);
      }
    }
    return 0.0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((media.files->HeldRequests("hls/seg002.ts") == 0 || percent() < 39.9) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(media.files->HeldRequests("hls/seg002.ts"), 1) << failure();
  ASSERT_GE(percent(), 39.9) << failure();
  ASSERT_TRUE(engine.Call("tasks/stop", {{"id", id}})) << failure();
  ASSERT_TRUE(wait_event("download-stop")) << failure();
  const int third_before = media.files->HeldRequests("hls/seg002.ts");

  for (const char* rest : {"hls/seg002.ts", "hls/seg003.ts", "hls/seg004.ts", "hls/seg005.ts"}) {
    media.files->Release(rest);
  }
  ASSERT_TRUE(engine.Call("tasks/start", {{"id", id}})) << failure();
  ASSERT_TRUE(wait_event("download-success")) << failure();

  EXPECT_EQ(media.files->HeldRequests("hls/seg000.ts"), 1) << "fragment 0 fetched again" << failure();
  EXPECT_EQ(media.files->HeldRequests("hls/seg001.ts"), 1) << "fragment 1 fetched again" << failure();
  EXPECT_GT(media.files->HeldRequests("hls/seg002.ts"), third_before) << failure();
  std::string file_path;
  auto list = engine.Call("tasks/list", {{"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(list) << list.error().Message();
  for (const auto& t : (*list)["list"]) {
    if (t.value("id", "") == id) file_path = t.value("filePath", "");
  }
  ASSERT_TRUE(fs::is_regular_file(file_path)) << list->dump(2) << failure();
  EXPECT_NEAR(ProbeDuration(file_path), media.seconds, 0.5);
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

// Packets per stream kind as ffprobe counts them, e.g. "video=75 audio=216":
// a file with a hole in it has fewer than its source.
std::string ProbePackets(const fs::path& file) {
  auto r = RunProgram("ffprobe", {"-v", "error", "-count_packets", "-show_entries", "stream=codec_type,nb_read_packets",
                                  "-of", "csv=p=0", file.string()});
  if (!r.ok()) return "ffprobe failed: " + r.output;
  std::vector<std::string> kinds;
  for (const auto& line : base::Fields(r.output)) {
    auto parts = base::Split(line, ",");
    if (parts.size() == 2) kinds.push_back(parts[0] + "=" + parts[1]);
  }
  return base::Join(kinds, " ");
}

// A fragment the origin does not have: asked for again with back-off, and
// when it stays missing the task fails and says which fragment and why;
// nothing is called complete with a hole in it. Once the origin has the
// fragment again, a start of the failed task finishes the file whole.
struct MissingFragmentCase {
  std::string label;
  int failures;  // 404 answers before the fragment is served; -1: until healed
  int retries;   // the stream plugin's retry setting
};

void PrintTo(const MissingFragmentCase& c, std::ostream* os) { *os << c.label; }

class MissingFragmentE2E : public ::testing::TestWithParam<MissingFragmentCase> {};

TEST_P(MissingFragmentE2E, FileIsWholeOrTheTaskFailsWithTheReason) {
  const MissingFragmentCase& c = GetParam();
  const SourceMedia& media = Media();
  ASSERT_TRUE(media.error.empty()) << media.error;
  const std::string source_packets = ProbePackets(media.dir / "clip.mp4");
  const std::string missing = "hls/seg002.ts";  // the third of the playlist's fragments
  media.files->FailRequests(missing, c.failures);

  quillon::testing::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.default_plugin_repo = DefaultPluginRepo();
  EngineProcess engine(options);
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();
  auto plugins = engine.Call("plugins/list");
  ASSERT_TRUE(plugins) << plugins.error().Message();
  std::string plugin_id;
  for (const auto& p : (*plugins)["list"]) {
    if (p.value("type", "") == "quillon-core") plugin_id = p.value("id", "");
  }
  ASSERT_FALSE(plugin_id.empty()) << plugins->dump(2);
  ASSERT_TRUE(engine.Call("plugins/updateAdvancedSettings",
                          {{"pluginId", plugin_id}, {"settings", {{"--retries", c.retries}}}}))
      << engine.Diagnostics();
  EventStream events(engine.BaseURL());
  ASSERT_TRUE(events.WaitConnected()) << engine.Diagnostics();

  auto created = engine.Call("tasks/create",
                             {{"name", "gapless"}, {"url", media.files->FlakyURL("hls/index.m3u8")}, {"downloadNow", true}});
  ASSERT_TRUE(created) << created.error().Message() << engine.Diagnostics();
  const std::string id = (*created)["id"].get<std::string>();
  auto failure = [&] {
    auto logs = engine.Call("tasks/logs", {{"id", id}});
    return "--- task log\n" + (logs ? logs->dump() : logs.error().Message()) + "\n" + engine.Diagnostics();
  };
  auto ended = [&](const SSEEvent& e) {
    return (e.name == "download-success" || e.name == "download-failed") && e.data.value("id", "") == id;
  };
  auto task = [&] {
    auto list = engine.Call("tasks/list", {{"page", 1}, {"pageSize", 10}});
    if (list) {
      for (const auto& t : (*list)["list"]) {
        if (t.value("id", "") == id) return t;
      }
    }
    return base::Json::object();
  };

  auto end = events.WaitFor(ended, 150s);
  ASSERT_TRUE(end.has_value()) << failure();
  if (c.failures >= 0) {
    ASSERT_EQ(end->name, "download-success") << end->data.dump() << failure();
    EXPECT_EQ(media.files->FailedRequests(missing), c.failures);
  } else {
    ASSERT_EQ(end->name, "download-failed") << failure();
    const std::string error = end->data.value("error", "");
    EXPECT_TRUE(base::ContainsFold(error, "fragment 3 of ")) << error;
    EXPECT_TRUE(base::ContainsFold(error, " unavailable: HTTP 404")) << error;
    EXPECT_EQ(task().value("status", ""), "failed");
    EXPECT_TRUE(base::ContainsFold(failure(), "unavailable: HTTP 404")) << "the reason is in the task's log";
    // Asked once and then once per retry, no more.
    EXPECT_EQ(media.files->FailedRequests(missing), c.retries + 1);
    for (const auto& entry : fs::directory_iterator(engine.DownloadDir())) {
      EXPECT_NE(entry.path().extension(), ".mp4") << "a final file was left: " << entry.path();
    }

    // The origin has the fragment again: the failed task started once more
    // ends with the whole file.
    media.files->FailRequests(missing, 0);
    ASSERT_TRUE(engine.Call("tasks/start", {{"id", id}})) << failure();
    auto success = events.WaitFor(
        [&](const SSEEvent& e) { return e.name == "download-success" && e.data.value("id", "") == id; }, 150s);
    ASSERT_TRUE(success.has_value()) << failure();
  }
  const base::Json done = task();
  EXPECT_EQ(done.value("status", ""), "success") << done.dump();
  const std::string file_path = done.value("filePath", "");
  ASSERT_TRUE(fs::is_regular_file(file_path)) << done.dump() << failure();
  EXPECT_EQ(ProbePackets(file_path), source_packets) << file_path << failure();
  EXPECT_NEAR(ProbeDuration(file_path), media.seconds, 0.5);
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Origins, MissingFragmentE2E,
    ::testing::Values(MissingFragmentCase{"missing_twice_then_served", 2, 3},
                      MissingFragmentCase{"missing_until_the_origin_heals", -1, 2}),
    [](const ::testing::TestParamInfo<MissingFragmentCase>& info) { return info.param.label; });

// A live HLS stream as ffmpeg's HLS muxer writes one in real time: a
// playlist without an end that keeps the newest six segments. The program
// is killed when this goes.
class LiveSource {
 public:
  LiveSource() {
    procx::Command cmd;
    cmd.name = "ffmpeg";
    cmd.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-c:v",
                "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
                "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments",
                (fs::path(dir_.path()) / "live.m3u8").string()};
    auto child = procx::Start(cmd);
    if (!child) {
      error_ = child.error().Message();
      return;
    }
    child_ = std::move(*child);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    waiter_ = std::thread([this] { output_ = child_->Wait(ctx_).output; });
    files_ = std::make_unique<StaticFiles>(fs::path(dir_.path()));
  }
  ~LiveSource() {
    files_.reset();
    if (cancel_) cancel_();
    if (waiter_.joinable()) waiter_.join();
  }
  const std::string& error() const { return error_; }
  std::string URL() const { return files_->URL("live.m3u8"); }
  // A web page whose video is the live stream.
  std::string PageURL() const {
    std::ofstream(fs::path(dir_.path()) / "watch.html")
        << "<!doctype html><html><head><title>On air</title></head><body><video controls>"
           "<source src=\"live.m3u8\" type=\"application/x-mpegURL\"></video></body></html>";
    return files_->URL("watch.html");
  }
  // True once the playlist lists at least n segments.
  bool WaitSegments(int n, std::chrono::seconds timeout) const {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(fs::path(dir_.path()) / "live.m3u8");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int count = 0;
      for (size_t at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1)) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  quillon::testing::TempDir dir_;
  std::string error_;
  std::unique_ptr<procx::Child> child_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread waiter_;
  std::string output_;
  std::unique_ptr<StaticFiles> files_;
};

struct LiveCase {
  std::string label;
  bool page;         // the stream's URL, or a web page showing it
  std::string type;  // the plugin that must take it
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.label; }

class LiveRecordingE2E : public ::testing::TestWithParam<LiveCase> {};

// A live stream is recorded for as long as it runs: the task stays
// downloading and says it is live, and the stop that ends the recording
// leaves a closed file that plays from start to end, recorded with the
// stopped task. The same for a web page whose video is a live stream.
TEST_P(LiveRecordingE2E, RecordsUntilStoppedAndTheFilePlays) {
  const LiveCase& c = GetParam();
  LiveSource source;
  ASSERT_TRUE(source.error().empty()) << source.error();
  ASSERT_TRUE(source.WaitSegments(3, 60s)) << "the live source wrote no playlist";

  quillon::testing::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.default_plugin_repo = DefaultPluginRepo();
  EngineProcess engine(options);
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();
  EventStream events(engine.BaseURL());
  ASSERT_TRUE(events.WaitConnected()) << engine.Diagnostics();

  auto created = engine.Call("tasks/create",
                             {{"name", "onair"}, {"url", c.page ? source.PageURL() : source.URL()}, {"downloadNow", true}});
  ASSERT_TRUE(created) << created.error().Message() << engine.Diagnostics();
  const std::string id = (*created)["id"].get<std::string>();
  const auto started = std::chrono::steady_clock::now();
  auto failure = [&] {
    auto logs = engine.Call("tasks/logs", {{"id", id}});
    return "--- task log\n" + (logs ? logs->dump() : logs.error().Message()) + "\n" + engine.Diagnostics();
  };
  auto progress = [&] {
    auto list = engine.Call("tasks/progress");
    if (list) {
      for (const auto& t : (*list)["list"]) {
        if (t.value("id", "") == id) return t;
      }
    }
    return base::Json::object();
  };
  auto task = [&] {
    auto list = engine.Call("tasks/list", {{"page", 1}, {"pageSize", 10}});
    if (list) {
      for (const auto& t : (*list)["list"]) {
        if (t.value("id", "") == id) return t;
      }
    }
    return base::Json::object();
  };

  // Ten seconds in, and as long as it takes a slow build to see the live
  // line: still recording, and live.
  base::Json seen;
  for (auto until = started + 90s; std::chrono::steady_clock::now() < until;) {
    seen = progress();
    const std::string status = seen.value("status", "");
    ASSERT_TRUE(status == "waiting" || status == "downloading") << seen.dump() << failure();
    if (std::chrono::steady_clock::now() - started >= 10s && status == "downloading" && seen.value("isLive", false))
      break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(seen.value("status", ""), "downloading") << seen.dump() << failure();
  EXPECT_TRUE(seen.value("isLive", false)) << seen.dump() << failure();
  EXPECT_EQ(seen.value("type", ""), c.type) << seen.dump();
  EXPECT_TRUE(task().value("isLive", false)) << task().dump();

  ASSERT_TRUE(engine.Call("tasks/stop", {{"id", id}})) << failure();
  ASSERT_TRUE(
      events.WaitFor([&](const SSEEvent& e) { return e.name == "download-stop" && e.data.value("id", "") == id; }, 60s))
      << failure();
  for (const auto& e : events.Events()) {
    EXPECT_TRUE(e.name != "download-success" && e.name != "download-failed") << e.name << " " << e.data.dump();
  }
  base::Json stopped = task();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       stopped.value("status", "") != "stopped" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    stopped = task();
  }
  EXPECT_EQ(stopped.value("status", ""), "stopped") << stopped.dump();
  const std::string file_path = stopped.value("filePath", "");
  ASSERT_TRUE(fs::is_regular_file(file_path)) << stopped.dump() << failure();
  EXPECT_TRUE(file_path.starts_with(engine.DownloadDir().string())) << file_path;

  const double seconds = ProbeDuration(file_path);
  std::cout << "[ measured ] live recording: " << seconds << " s in " << file_path << "\n";
  EXPECT_GE(seconds, 8) << file_path;
  EXPECT_EQ(ProbeStreams(file_path), "video,audio");
  // Decoded from the first packet to the last without a complaint.
  auto decoded = RunProgram("ffmpeg", {"-v", "error", "-xerror", "-i", file_path, "-f", "null", "-"});
  EXPECT_TRUE(decoded.ok()) << decoded.output;
  EXPECT_EQ(base::TrimSpace(decoded.output), "") << decoded.output;
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Sources, LiveRecordingE2E,
                         ::testing::Values(LiveCase{"stream", false, "quillon-core"},
                                           LiveCase{"page", true, "quillon-pages"}),
                         [](const ::testing::TestParamInfo<LiveCase>& info) { return info.param.label; });

// What a user configures in config.json to hear about finished downloads:
// a signed hook to a receiver that is up, one to a receiver that is down,
// and an onComplete program. The download ends as always; the receiver
// gets the signed event naming the file, the program gets the file's path
// among its arguments, and its output shows in the task's log.
TEST(CompletionHooksE2E, ConfiguredHooksAndProgramFollowADownload) {
  const SourceMedia& media = Media();
  ASSERT_TRUE(media.error.empty()) << media.error;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> received;  // body, signature
  auto router = std::make_shared<httpx::Router>();
  router->POST("/hook", [&](httpx::Request& req, httpx::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      received.emplace_back(std::string(req.Body()), std::string(req.Header().Get("X-Quillon-Signature")));
    }
    w.WriteHeader(204);
  });
  httpx::testing::TestServer receiver(router);
  const std::string down = "http://127.0.0.1:" + std::to_string(netx::FreeLoopbackPort()) + "/hook";

  quillon::testing::TempDir home;
  const fs::path args_file = fs::path(home.path()) / "args.txt";
  base::Json config = {
      {"hooks",
       {{{"url", down}, {"events", {"download-success"}}, {"secret", "other"}},
        {{"url", receiver.url("/hook")}, {"events", {"download-success", "download-failed"}}, {"secret", "s3cret"}}}},
      {"onComplete",
       {"python3", "-c", "import sys; open(sys.argv[1], 'w').write('\\n'.join(sys.argv[2:])); print('saw', sys.argv[3])",
        args_file.string(), "{filePath}", "{name}", "{id}"}}};
  std::ofstream(fs::path(home.path()) / "config.json") << config.dump();
  EngineOptions options;
  options.home = home.path();
  options.default_plugin_repo = DefaultPluginRepo();
  EngineProcess engine(options);
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();
  EventStream events(engine.BaseURL());
  ASSERT_TRUE(events.WaitConnected()) << engine.Diagnostics();

  // The secret is not shown by config/get.
  auto shown = engine.Call("config/get");
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->dump().find("s3cret"), std::string::npos) << shown->dump();
  EXPECT_EQ((*shown)["hooks"][1].value("secret", ""), "********") << shown->dump();
  // A hook the engine cannot use is refused, and the stored ones stay.
  auto refused = engine.Post("config/set", {{"hooks", {{{"url", "file:///etc/passwd"}, {"events", {"download-success"}}}}}});
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_NE(refused->value("code", ""), "0") << refused->dump();
  auto kept = engine.Call("config/get");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ((*kept)["hooks"], (*shown)["hooks"]);

  auto created = engine.Call("tasks/create", {{"name", "hooked"}, {"url", media.files->URL("clip.mp4")}, {"downloadNow", true}});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = (*created)["id"].get<std::string>();
  auto failure = [&] {
    auto logs = engine.Call("tasks/logs", {{"id", id}});
    return "--- task log\n" + (logs ? logs->dump() : logs.error().Message()) + "\n" + engine.Diagnostics();
  };
  ASSERT_TRUE(events.WaitFor(
      [&](const SSEEvent& e) { return e.name == "download-success" && e.data.value("id", "") == id; }, 120s))
      << failure();

  auto got = [&] {
    std::lock_guard lock(mu);
    return received;
  };
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (got().empty() || !fs::exists(args_file)) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(got().size(), 1u) << failure();
  const auto [body_text, signature] = got()[0];
  auto body = base::ParseJson(body_text);
  ASSERT_TRUE(body) << body_text;
  EXPECT_EQ(body->value("event", ""), "download-success");
  EXPECT_EQ(body->value("id", ""), id);
  EXPECT_EQ(body->value("name", ""), "hooked");
  const std::string file_path = body->value("filePath", "");
  EXPECT_TRUE(fs::is_regular_file(file_path)) << body_text;
  {
    quillon::testing::TempDir tmp;
    std::ofstream(tmp / "body", std::ios::binary) << body_text;
    auto mac = RunProgram("python3", {"-c",
                                      "import hmac,hashlib,sys; print('sha256=' + hmac.new(b's3cret', "
                                      "open(sys.argv[1],'rb').read(), hashlib.sha256).hexdigest())",
                                      tmp / "body"});
    EXPECT_EQ(base::TrimSpace(mac.output), signature) << body_text;
  }
  EXPECT_EQ(ReadFile(args_file), file_path + "\nhooked\n" + id);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !base::ContainsFold(failure(), "onComplete: saw hooked") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(base::ContainsFold(failure(), "onComplete: saw hooked")) << failure();
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

// A stream task named after a file the user keeps in the download folder:
// the user's bytes stay, the task records the stream it fetched, and
// deleting it with its files leaves the user's file.
TEST(StreamOutputE2E, AStreamNeverAdoptsTheUsersFileOfItsName) {
  const SourceMedia& media = Media();
  ASSERT_TRUE(media.error.empty()) << media.error;
  quillon::testing::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.default_plugin_repo = DefaultPluginRepo();
  EngineProcess engine(options);
  ASSERT_TRUE(engine.WaitHealthy()) << engine.Diagnostics();

  const std::string mine = "the user's own data";
  const fs::path users = engine.DownloadDir() / "hlsuser.mp4";
  fs::create_directories(engine.DownloadDir());
  std::ofstream(users, std::ios::binary) << mine;
  auto created =
      engine.Call("tasks/create", {{"name", "hlsuser"}, {"url", media.files->URL("hls/index.m3u8")}, {"downloadNow", true}});
  ASSERT_TRUE(created) << created.error().Message() << engine.Diagnostics();
  const std::string id = (*created)["id"].get<std::string>();

  base::Json task;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = engine.Call("tasks/list", {{"page", 1}, {"pageSize", 10}});
    ASSERT_TRUE(list) << list.error().Message();
    for (const auto& t : (*list)["list"]) {
      if (t.value("id", "") == id) task = t;
    }
    const std::string status = task.is_object() ? task.value("status", "") : "";
    if (status == "success" || status == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(task.value("status", ""), "success") << task.dump(2) << engine.Diagnostics();
  const std::string file = task.value("filePath", "");
  EXPECT_NE(file, users.string()) << task.dump(2);
  EXPECT_EQ(ProbeStreams(file), "video,audio") << file;
  EXPECT_NEAR(ProbeDuration(file), media.seconds, 0.5);
  EXPECT_TRUE(ReadFile(users) == mine) << "the user's file changed";

  auto deleted = engine.Post("tasks/delete", {{"id", id}, {"deleteFiles", true}});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->value("code", ""), "0") << deleted->dump();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(ReadFile(users) == mine) << "deleting the task took the user's file";
  EXPECT_EQ(engine.Stop(), 0) << engine.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Sources, MediaDownloadE2E,
                         ::testing::Values(DownloadCase{"hls", "hls/index.m3u8", "quillon-core", "video,audio"},
                                           DownloadCase{"dash", "dash/manifest.mpd", "quillon-core", "video,audio"},
                                           DownloadCase{"mp4", "clip.mp4", "aria2", "video,audio", true}),
                         [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.label; });

}  // namespace
}  // namespace quillon::e2e
