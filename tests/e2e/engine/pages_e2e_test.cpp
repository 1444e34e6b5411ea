// Video pages through the engine and the real yt-dlp: pages served from
// 127.0.0.1 that hold their video in the ways sites do (a <video> tag, an
// HLS <source>, og:video, JSON-LD, media that needs the page's Referer or
// cookie), a page without video and a playlist page. Files are checked
// with ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/strings.h"
#include "common/base/temp_dir.h"
#include "common/httpx/router.h"
#include "common/httpx/static.h"
#include "common/httpx/test_support.h"
#include "tests/e2e/engine/engine_process.h"
#include "tests/e2e/engine/event_stream.h"
#include "tests/e2e/engine/media_check.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;

// Length of every clip in seconds. It has to agree with the "-t 5" given to ffmpeg, and with the
// PT5S and the duration of 5 in the JSON-LD page and its test, so change them together.
constexpr double kSourceSeconds = 5;
// The one pair serves as both the cookie that is set and the text looked for in the request, so
// the two cannot drift apart.
constexpr const char* kPassCookie = "quillon_pass=opened";

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Neither title nor body is escaped: callers pass ready HTML. The title matters beyond looks,
// since unnamed tasks and playlists can end up named after it.
std::string Html(const std::string& title, const std::string& head, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title>" + head +
         "</head><body>" + body + "</body></html>";
}

// The pages and their media, made once per test program. Media below
// /guarded/referer/ is served only to a request whose Referer is the page
// that shows it, media below /guarded/cookie/ only with the cookie that
// page sets.
struct Site {
  // Members are destroyed in reverse order, so the server goes before the directory whose files
  // its handlers read.
  quillon::testing::TempDir dir;
  std::string error;  // empty when every fixture was made
  std::unique_ptr<httpx::testing::TestServer> server;

  // Needs a running server, so it may be called only when error is empty. Paths come without a
  // leading slash: "clip.mp4" becomes "/clip.mp4" on the test server's address.
  std::string URL(const std::string& path) const { return server->url("/" + path); }
};

// Null until the first TheSite() call. It is set even when making the fixtures failed, so the
// later tests report the same error instead of running ffmpeg again.
std::unique_ptr<Site> made_site;

class SiteCleanup : public ::testing::Environment {
 public:
  // Runs after the last test, so the server and the directory are gone before static objects are
  // destroyed at program exit.
  void TearDown() override { made_site.reset(); }
};
// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the environment, so the bare new needs no delete.
[[maybe_unused]] ::testing::Environment* const site_cleanup = ::testing::AddGlobalTestEnvironment(new SiteCleanup);

// Builds the site on the first call and hands back the same one afterwards. The order is media,
// then routes and server, then pages. When an ffmpeg step fails it returns early with error set
// and server still null, so callers check error before they use URL().
const Site& TheSite() {
  if (made_site != nullptr) return *made_site;
  made_site = std::make_unique<Site>();
  Site* site = made_site.get();
  const fs::path root = site->dir.path();
  fs::create_directories(root / "hls");
  const std::string mp4 = (root / "clip.mp4").string();
  // Argument lists for ffmpeg, run in order, because the second reads the mp4 that the first
  // writes. At 15 frames per second, "-g 15" puts a keyframe at least once a second, which lets
  // "-hls_time 1" cut one-second segments.
  const std::vector<std::vector<std::string>> steps = {
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
       "-t", "5", "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
       "64k", "-shortest", mp4},
      // Two variants, 160x120 and 80x60, under one master playlist.
      {"-i", mp4, "-filter_complex", "[0:v]split=2[a][b];[b]scale=80:60[small]", "-map", "[a]", "-map", "0:a", "-map",
       "[small]", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-b:v:0", "300k", "-b:v:1", "100k", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
       "-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,a:0 v:1,a:1", "-hls_segment_filename",
       (root / "hls" / "v%v_%03d.ts").string(), (root / "hls" / "v%v.m3u8").string()},
  };
  for (const auto& step : steps) {
    // Options shared by all steps. "-y" overwrites without asking, so ffmpeg cannot stop at a
    // prompt, and the error log level keeps the captured output down to what explains a failure.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
    args.insert(args.end(), step.begin(), step.end());
    auto r = RunProgram("ffmpeg", args);
    if (!r.ok()) {
      site->error = "ffmpeg " + base::Join(args, " ") + ": " + r.error->Message() + "\n" + r.output;
      return *site;
    }
  }
  // The playlist page needs two videos with different URLs. The content may be the same, so a copy
  // spares another encode.
  fs::copy_file(mp4, root / "second.mp4");

  auto router = std::make_shared<httpx::Router>();
  auto serve = [root](httpx::Request& req, httpx::ResponseWriter& w) {
    // The wildcard value begins with a slash, which has to go: joining a path with an absolute one
    // drops the left side, so root / "/clip.mp4" would be "/clip.mp4" and not a file below root.
    std::string path = std::string(req.Param("path")).substr(1);
    if (path.find("..") != std::string::npos) return httpx::Error(w, "invalid URL path", 400);
    httpx::ServeFile(req, w, (root / path).string());
  };
  // Both guarded paths serve the same clip.mp4, so the headers alone decide between 200 and 403.
  // Other names below /guarded/ stay closed, which the members.html case relies on. The handler
  // keeps the bare site pointer because site->server is filled in only after this lambda is made.
  auto guarded = [root, site](httpx::Request& req, httpx::ResponseWriter& w) {
    std::string path = std::string(req.Param("path")).substr(1);
    bool open = false;
    // Compares the whole URL: a Referer cut down to the origin, or one naming another page, gets
    // the 403.
    if (path == "referer/clip.mp4") open = req.Header().Get("Referer") == site->URL("referer.html");
    // Searches within the header, since a client may send other cookies along with this one.
    if (path == "cookie/clip.mp4") open = req.Header().Get("Cookie").find(kPassCookie) != std::string::npos;
    if (!open) return httpx::Error(w, "Forbidden", 403);
    httpx::ServeFile(req, w, (root / "clip.mp4").string());
  };
  auto cookie_page = [](httpx::Request&, httpx::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // Without "Path=/" the cookie would default to the page's own directory, /pages, and a client
    // would not send it to /guarded/cookie/clip.mp4.
    w.Header().Set("Set-Cookie", std::string(kPassCookie) + "; Path=/");
    (void)w.Write(Html("Cookie page", "", "<video src=\"/guarded/cookie/clip.mp4\"></video>"));
  };
  // The guarded media is registered for HEAD as well as GET, so a client that probes before it
  // downloads meets the same check on both.
  router->GET("/guarded/*path", guarded);
  router->HEAD("/guarded/*path", guarded);
  router->GET("/pages/cookie.html", cookie_page);
  router->GET("/*path", serve);
  router->HEAD("/*path", serve);
  site->server = std::make_unique<httpx::testing::TestServer>(router);

  // Pages that name the server's own address are written once it listens.
  WriteText(root / "video.html", Html("Video tag page", "", "<video src=\"clip.mp4\" controls></video>"));
  WriteText(root / "hls.html", Html("HLS page", "",
                                    "<video controls><source src=\"hls/master.m3u8\" "
                                    "type=\"application/x-mpegURL\"></video>"));
  // The title element and og:title differ on purpose: the task must end up as "Open Graph clip",
  // so a name taken from the title element would fail the test.
  WriteText(root / "og.html", Html("OG page - Example Site",
                                   "<meta property=\"og:title\" content=\"Open Graph clip\">"
                                   "<meta property=\"og:video\" content=\"" +
                                       site->URL("clip.mp4") + "\">",
                                   "<p>a video</p>"));
  // As with og.html, the structured name differs from the page title. thumb.jpg is never made,
  // because the tests only compare its URL.
  WriteText(root / "jsonld.html",
            Html("JSON-LD page - Example Site",
                 "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\","
                 "\"name\":\"Structured clip\",\"description\":\"d\",\"thumbnailUrl\":\"" +
                     site->URL("thumb.jpg") + "\",\"uploadDate\":\"2026-01-01\",\"duration\":\"PT5S\",\"contentUrl\":\"" +
                     site->URL("clip.mp4") + "\"}</script>",
                 ""));
  WriteText(root / "referer.html", Html("Referer page", "", "<video src=\"/guarded/referer/clip.mp4\"></video>"));
  WriteText(root / "nothing.html", Html("Nothing here", "", "<p>only text</p>"));
  WriteText(root / "playlist.html",
            Html("Two clips", "", "<video src=\"clip.mp4\"></video><video src=\"second.mp4\"></video>"));
  return *site;
}

struct TaskEnd {
  std::string status, type, file_path, name, error;
  // Stays -1 when no poll ever saw the task, so a missing progress row cannot pass for 0 or 100
  // percent.
  double percent = -1;
  bool is_live = false;
};

// Polls the task until it ends, then reads its row.
TaskEnd WaitForEnd(const EngineProcess& engine, const std::string& id, std::chrono::seconds limit = 150s) {
  // Status is read in two places: the progress list drives the loop, then the task's row
  // overwrites it. On a timeout nothing is thrown. The caller gets whatever status the row has,
  // such as a running one, and its own check on status fails.
  TaskEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto progress = engine.Call("tasks/progress");
    if (progress) {
      for (const auto& t : (*progress)["list"]) {
        // The list can hold other tasks too: one test runs six pages through the same engine.
        if (t.value("id", "") != id) continue;
        end.status = t.value("status", "");
        end.type = t.value("type", "");
        end.percent = t.value("percent", -1.0);
      }
    }
    if (end.status == "success" || end.status == "failed" || end.status == "stopped") break;
    std::this_thread::sleep_for(50ms);
  }
  // One page of 100 rows is enough, since each test starts an engine with a fresh home and creates
  // only a handful of tasks.
  auto list = engine.Call("tasks/list", {{"page", 1}, {"pageSize", 100}});
  if (list) {
    for (const auto& t : (*list)["list"]) {
      if (t.value("id", "") != id) continue;
      end.file_path = t.value("filePath", "");
      end.name = t.value("name", "");
      end.status = t.value("status", "");
      end.error = t.value("error", "");
    }
  }
  return end;
}

// Meant for failure messages. If the call itself fails, its error text takes the place of the log,
// so the message still says something.
std::string TaskLog(const EngineProcess& engine, const std::string& id) {
  auto logs = engine.Call("tasks/logs", {{"id", id}});
  return logs ? logs->dump() : logs.error().Message();
}

// Height of the first video stream, or -1 when ffprobe fails or prints no number. "csv=p=0" leaves
// the bare value, such as "120". For a file without video the output is empty, std::stoi throws,
// and the catch turns that into -1, which matches no expected height.
int ProbeHeight(const fs::path& file) {
  auto r = RunProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height", "-of",
                                  "csv=p=0", file.string()});
  try {
    return r.ok() ? std::stoi(std::string(base::TrimSpace(r.output))) : -1;
  } catch (...) {
    return -1;
  }
}

// Each test gets its own engine and its own empty home, so downloads and saved settings do not
// reach the next test. Only the site is shared.
class PagesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const Site& site = TheSite();
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is
    // why TearDown checks engine_ for null.
    ASSERT_TRUE(site.error.empty()) << site.error;
    EngineOptions options;
    options.home = home_.path();
    options.default_plugin_repo = DefaultPluginRepo();
    engine_ = std::make_unique<EngineProcess>(options);
    ASSERT_TRUE(engine_->WaitHealthy()) << engine_->Diagnostics();
  }
  void TearDown() override {
    if (engine_) {
      // The exit code is part of every test: an engine that crashes or ends badly fails the test
      // even if its downloads were right.
      EXPECT_EQ(engine_->Stop(), 0) << engine_->Diagnostics();
    }
  }

  // Starts a download and returns the task's id, or an empty string when the call failed. It uses
  // EXPECT because the fatal ASSERT macros work only in functions returning void. An empty name is
  // left out of the body altogether, so the engine has to find one itself.
  std::string Create(const std::string& url, const std::string& name) {
    base::Json body = {{"url", url}, {"downloadNow", true}};
    if (!name.empty()) body["name"] = name;
    auto created = engine_->Call("tasks/create", body);
    EXPECT_TRUE(created) << (created ? "" : created.error().Message()) << engine_->Diagnostics();
    return created ? (*created)["id"].get<std::string>() : std::string();
  }

  // Declared before engine_ so that it is destroyed after it: the engine's home outlives the
  // engine.
  quillon::testing::TempDir home_;
  std::unique_ptr<EngineProcess> engine_;
};

struct PageCase {
  std::string label;
  std::string page;
  std::string name;       // given to the task; empty leaves it unnamed
  std::string want_name;  // the task's name at the end
  int height;             // of the video in the file
};

TEST_F(PagesE2E, EachKindOfPageGivesItsVideo) {
  const Site& site = TheSite();
  const std::vector<PageCase> cases = {
      {"video tag", "video.html", "video tag", "video tag", 120},
      {"HLS source with two variants: the larger", "hls.html", "hls source", "hls source", 120},
      {"og:video, unnamed: the extractor's title", "og.html", "", "Open Graph clip", 120},
      {"JSON-LD VideoObject, unnamed: the extractor's title", "jsonld.html", "", "Structured clip", 120},
      {"media that needs the page as Referer", "referer.html", "referer", "referer", 120},
      {"media that needs the page's cookie", "pages/cookie.html", "cookie", "cookie", 120},
  };
  // The cases run one after another on a single engine and into one download folder, so their
  // final names have to differ. An ASSERT that fails ends the whole test and the remaining cases
  // do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = Create(site.URL(c.page), c.name);
    ASSERT_FALSE(id.empty());
    TaskEnd end = WaitForEnd(*engine_, id);
    // The streamed log and diagnostics are evaluated only when the check fails, so a passing case
    // makes no extra calls.
    ASSERT_EQ(end.status, "success") << TaskLog(*engine_, id) << engine_->Diagnostics();
    EXPECT_EQ(end.type, "quillon-pages");
    EXPECT_EQ(end.percent, 100);
    EXPECT_EQ(end.name, c.want_name);
    ASSERT_TRUE(fs::is_regular_file(end.file_path)) << end.file_path << TaskLog(*engine_, id);
    EXPECT_EQ(fs::path(end.file_path).parent_path(), engine_->DownloadDir());
    EXPECT_EQ(fs::path(end.file_path).stem().string(), c.want_name);
    // Half a second of slack, because audio frames and segment boundaries do not end exactly at
    // five seconds.
    EXPECT_NEAR(ProbeDuration(end.file_path), kSourceSeconds, 0.5);
    EXPECT_EQ(ProbeStreams(end.file_path), "video,audio");
    // For the HLS page this tells the variants apart: 120 is the larger one, 60 would mean the
    // smaller was taken.
    EXPECT_EQ(ProbeHeight(end.file_path), c.height);
  }
}

TEST_F(PagesE2E, APageWithoutVideoFailsSayingWhy) {
  // Connected before any task exists. A page can fail quickly, and an event sent before the stream
  // was open could be missed.
  EventStream events(engine_->BaseURL());
  ASSERT_TRUE(events.WaitConnected()) << engine_->Diagnostics();
  const struct {
    std::string page, reason;
  } cases[] = {
      {"nothing.html", "Unsupported URL: " + TheSite().URL("nothing.html")},
      {"guarded/members.html", "HTTP Error 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string id = Create(TheSite().URL(c.page), "");
    TaskEnd end = WaitForEnd(*engine_, id);
    EXPECT_EQ(end.status, "failed") << TaskLog(*engine_, id);
    EXPECT_EQ(end.type, "quillon-pages");
    // The reason is the task's own, not only a line of its log.
    EXPECT_NE(end.error.find(c.reason), std::string::npos) << end.error;
    // Matched by id, so the failure of the first page cannot answer for the second.
    auto failed = events.WaitFor(
        [&](const SSEEvent& e) { return e.name == "download-failed" && e.data.value("id", "") == id; }, 30s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->data.value("error", "").find(c.reason), std::string::npos) << failed->data.dump();
  }
  // Nothing is left that looks like a download: no saved HTML page.
  std::error_code ec;
  // With the error code overload, a download folder that was never created gives an empty loop
  // instead of an exception, and that counts as nothing left behind.
  for (const auto& entry : fs::directory_iterator(engine_->DownloadDir(), ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST_F(PagesE2E, APlaylistPageFillsAFolderWithItsEntries) {
  const std::string id = Create(TheSite().URL("playlist.html"), "");
  TaskEnd end = WaitForEnd(*engine_, id);
  ASSERT_EQ(end.status, "success") << TaskLog(*engine_, id) << engine_->Diagnostics();
  EXPECT_EQ(end.percent, 100);
  // Unnamed, the task and its folder take the playlist's title.
  EXPECT_EQ(end.name, "Two clips");
  const fs::path folder = engine_->DownloadDir() / "Two clips";
  ASSERT_TRUE(fs::is_directory(folder)) << TaskLog(*engine_, id);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
    EXPECT_NEAR(ProbeDuration(entry.path()), kSourceSeconds, 0.5) << entry.path();
    EXPECT_EQ(ProbeStreams(entry.path()), "video,audio") << entry.path();
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1 - Two clips (1).mp4", "2 - Two clips (2).mp4"}));
  // For a playlist the task's file path names something directly inside the folder, not the folder
  // itself.
  EXPECT_EQ(fs::path(end.file_path).parent_path(), folder) << end.file_path;
}

TEST_F(PagesE2E, APlaylistTakesNoMoreEntriesThanItsLimit) {
  auto plugins = engine_->Call("plugins/list", {{"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(plugins);
  // The id is looked up by type because the settings call wants the plugin's id, which the test
  // does not know beforehand.
  std::string pages_id;
  for (const auto& p : (*plugins)["list"]) {
    if (p.value("type", "") == "quillon-pages") pages_id = p.value("id", "");
  }
  ASSERT_FALSE(pages_id.empty()) << plugins->dump(2);
  // Saved before the task is created, so the limit is in place when the page is read. It lives in
  // this test's engine only.
  auto saved =
      engine_->Call("plugins/updateAdvancedSettings", {{"pluginId", pages_id}, {"settings", {{"--playlist-limit", 1}}}});
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string id = Create(TheSite().URL("playlist.html"), "limited");
  TaskEnd end = WaitForEnd(*engine_, id);
  ASSERT_EQ(end.status, "success") << TaskLog(*engine_, id);
  EXPECT_EQ(end.percent, 100);
  // The page holds two videos, so exactly one file, the first entry, shows that the limit was
  // applied.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(engine_->DownloadDir() / "limited")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1 - Two clips (1).mp4"}));
}

// The chooser's road: a format of media/formats given to tasks/create is
// the one the file holds.
TEST_F(PagesE2E, AFormatChosenForTheTaskIsTheOneDownloaded) {
  const Site& site = TheSite();
  auto formats = engine_->Call("media/formats", {{"url", site.URL("hls.html")}});
  ASSERT_TRUE(formats) << formats.error().Message();
  // Picks the 80x60 variant by its height. The engine takes the larger one when left to itself, so
  // a file of height 60 can only come from the chosen format.
  std::string small;
  for (const auto& f : (*formats)["formats"]) {
    if (f.value("height", 0) == 60) small = f.value("id", "");
  }
  ASSERT_FALSE(small.empty()) << formats->dump(2);
  auto created = engine_->Call("tasks/create",
                               {{"url", site.URL("hls.html")}, {"name", "small"}, {"format", small}, {"downloadNow", true}});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = (*created)["id"].get<std::string>();
  TaskEnd end = WaitForEnd(*engine_, id);
  ASSERT_EQ(end.status, "success") << TaskLog(*engine_, id);
  EXPECT_EQ(ProbeHeight(end.file_path), 60) << end.file_path;
  EXPECT_NEAR(ProbeDuration(end.file_path), kSourceSeconds, 0.5);

  // Three values that must not pass as a format: one that reads as a command line option, one with
  // a line break and one with shell syntax. Post is used here because the refusal's own message is
  // to be read from the answer.
  for (const char* bad : {"--exec=touch /tmp/x", "a\nb", "best;rm -rf /"}) {
    auto refused = engine_->Post("tasks/create", {{"url", site.URL("hls.html")}, {"format", bad}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("message", ""), "format must be a yt-dlp format id or selector") << bad;
  }
}

TEST_F(PagesE2E, FormatsRouteTellsWhatThePageHolds) {
  const Site& site = TheSite();
  auto hls = engine_->Call("media/formats", {{"url", site.URL("hls.html")}});
  ASSERT_TRUE(hls) << hls.error().Message();
  EXPECT_TRUE((*hls)["title"].get<std::string>().starts_with("HLS page")) << hls->dump(2);
  EXPECT_FALSE((*hls)["playlist"].get<bool>());
  std::vector<std::string> resolutions;
  for (const auto& f : (*hls)["formats"]) {
    resolutions.push_back(f.value("resolution", ""));
    // The fallbacks in these checks are values that fail them: an absent id reads as empty, an
    // absent bitrate as 0 and an absent audioOnly as true.
    EXPECT_FALSE(f.value("id", "").empty());
    EXPECT_GT(f.value("bitrate", 0.0), 0) << f.dump();
    EXPECT_FALSE(f.value("audioOnly", true));
    EXPECT_TRUE(f.value("vcodec", "").starts_with("avc1")) << f.dump();
    EXPECT_TRUE(f.value("acodec", "").starts_with("mp4a")) << f.dump();
  }
  // Sorted as text, not by size: "160x120" comes before "80x60" because '1' sorts before '8'.
  std::sort(resolutions.begin(), resolutions.end());
  EXPECT_EQ(resolutions, (std::vector<std::string>{"160x120", "80x60"})) << hls->dump(2);

  auto ld = engine_->Call("media/formats", {{"url", site.URL("jsonld.html")}});
  ASSERT_TRUE(ld) << ld.error().Message();
  EXPECT_EQ(ld->value("title", ""), "Structured clip");
  // The page says "PT5S", an ISO 8601 duration, and the route gives it as plain seconds.
  EXPECT_EQ(ld->value("duration", 0.0), 5);
  EXPECT_EQ(ld->value("thumbnail", ""), site.URL("thumb.jpg"));
  EXPECT_EQ((*ld)["formats"].size(), 1u) << ld->dump(2);

  auto playlist = engine_->Call("media/formats", {{"url", site.URL("playlist.html")}});
  ASSERT_TRUE(playlist) << playlist.error().Message();
  EXPECT_TRUE((*playlist)["playlist"].get<bool>());
  EXPECT_EQ((*playlist)["entries"].size(), 2u) << playlist->dump(2);

  // The first URL is refused only after the page was read, the other two for not being http or
  // https. All three share the code 10005 and differ in the message.
  struct Refused {
    std::string url, message;
  } refused[] = {
      {site.URL("nothing.html"), "Unsupported URL: " + site.URL("nothing.html")},
      {"file:///etc/passwd", "only http and https URLs can be read for formats"},
      {"--exec=touch /tmp/x", "only http and https URLs can be read for formats"},
  };
  for (const auto& r : refused) {
    auto answer = engine_->Post("media/formats", {{"url", r.url}});
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->value("code", ""), "10005") << answer->dump();
    EXPECT_EQ(answer->value("message", ""), r.message) << answer->dump();
  }
}

}  // namespace
}  // namespace quillon::e2e
