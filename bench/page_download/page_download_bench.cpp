// A video page (an HTML page whose <video> holds a two-variant HLS stream)
// served from 127.0.0.1, taken two ways in the same run, alternating:
//   - page to file: yt-dlp run directly on the page, against a task created
//     with downloadNow on the engine program (bin/server beside this one),
//     timed from the create call until tasks/progress shows it finished
//     (aim: at most 1.05x);
//   - formats: "yt-dlp -J" run directly, against POST /api/v1/media/formats
//     (aim: at most 1.1x).
// Prints the median of each and the ratios.
//
//   bench_page_download [--runs N] [--seconds S]   (S: length of the video, 60)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/json.h"
#include "common/base/temp_dir.h"
#include "common/httpx/client.h"
#include "common/httpx/router.h"
#include "common/httpx/static.h"
#include "common/httpx/test_support.h"
#include "common/procx/procx.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

// Declared noreturn, so a caller can use a result right after its check without an else branch.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_page_download: %s\n", what.c_str());
  std::exit(1);
}

// Used for the fixtures as well as the timed yt-dlp calls. Output is captured rather than shown,
// and any failure, including the five-minute limit, ends the bench, so a recorded time belongs to
// a command that succeeded.
void Run(const std::string& program, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
  procx::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  procx::RunResult r = procx::CombinedOutput(ctx, cmd);
  cancel();
  if (!r.ok()) Die(program + ": " + r.error->Message() + "\n" + r.output);
}

// A file that cannot be opened gives an empty string instead of an error. Engine's constructor
// relies on this, since its child may not have created the output file yet at the first poll.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes a copy, so the caller's samples keep their run order. An even count gives the upper of the
// two middle values: four samples yield index 2, the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The engine program on a data folder of its own, on a port it picks.
class Engine {
 public:
  // Returns only once the server has announced its port, so Call can be used at once. The home
  // folder must already exist, because the child's output file is opened inside it.
  explicit Engine(const fs::path& home) {
    // Resolved from the bench's own binary, so the working directory does not matter: a bench in
    // /x/bin starts /x/bin/server and hands it /x/default-plugins.
    const std::string program = (fs::canonical("/proc/self/exe").parent_path() / "server").string();
    const fs::path repo = fs::canonical("/proc/self/exe").parent_path().parent_path() / "default-plugins";
    std::vector<std::string> args = {program,
                                     "-config-path",
                                     (home / "config.json").string(),
                                     "-db-path",
                                     (home / "data").string(),
                                     "-plugins-path",
                                     (home / "plugins").string(),
                                     "-logs-path",
                                     (home / "logs").string(),
                                     "-default-download-path",
                                     (home / "downloads").string(),
                                     "-default-plugin-repo",
                                     repo.string(),
                                     "-ffmpeg-path",
                                     "/usr/bin/ffmpeg",
                                     "-port",
                                     "0"};
    // The only channel back from the child: both its output streams go here, and the parent reads
    // the port from it.
    const fs::path out = home / "engine.out";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // These pointers refer to the strings in args, so args must stay unchanged until execv. The
      // closing null pointer marks the end of the list.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    // Must match the server's start-up line exactly. If that wording changes, the port is never
    // found and the wait below runs into its deadline.
    const std::string marker = "Starting HTTP server on 127.0.0.1:";
    for (auto deadline = Clock::now() + std::chrono::seconds(60); port_.empty();) {
      std::string text = ReadAll(out);
      if (size_t at = text.find(marker); at != std::string::npos) {
        size_t end = text.find_first_not_of("0123456789", at + marker.size());
        port_ = text.substr(at + marker.size(), end - at - marker.size());
      }
      // Checked after the parse, so a port found in the last read still counts even when the
      // deadline has passed.
      if (port_.empty() && Clock::now() > deadline) Die("the engine did not start: " + text);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waiting after the signal matters: main declares the temporary folder before the engine, so the
  // folder is removed after this destructor, when the server no longer writes into it.
  ~Engine() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // The "data" of a successful answer.
  base::Json Call(const std::string& route, const base::Json& body) {
    // A new request for each call, while client_ is shared by all calls of this engine.
    httpx::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + port_ + "/api/v1/" + route;
    req.headers.Set("Content-Type", "application/json");
    req.body = body.dump();
    auto resp = client_.Do(req);
    if (!resp) Die(route + ": " + resp.error().Message());
    auto parsed = base::ParseJson(resp->body);
    // Success is the string "0" in "code". A missing code reads as an empty string and so counts
    // as a failure, with the raw body printed for diagnosis.
    if (!parsed || parsed->value("code", "") != "0") Die(route + " answered " + resp->body);
    return (*parsed)["data"];
  }

 private:
  pid_t pid_ = -1;
  // Kept as text because it is only put into URLs. Empty means that the server has not announced
  // itself yet.
  std::string port_;
  httpx::Client client_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int seconds = 60;
  // Options are read in pairs, so a lone last argument is ignored. Values that are zero, negative
  // or not numbers become 1 below, which leaves at least one sample for each median.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::max(v, 1);
    else if (a == "--seconds") seconds = std::max(v, 1);
    else Die("unknown option " + a);
  }

  // Declared first so that it is destroyed last, after the engine and the test server that use
  // files beneath it.
  quillon::testing::TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path site = root / "site";
  fs::create_directories(site / "hls");
  const std::string mp4 = (site / "source.mp4").string();
  // A keyframe every 25 frames at 25 frames per second means one per second, so the two-second HLS
  // segments below can be cut on keyframes.
  Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-f",
                 "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:v",
                 "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", mp4});
  // The picture is split into a 1280x720 and a 640x360 branch, and the audio is mapped twice so
  // that each variant has its own track. The stream map pairs v:0 with a:0 and v:1 with a:1. A 60
  // s clip gives about 30 segments per variant.
  Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-i", mp4, "-filter_complex",
                 "[0:v]split=2[a][b];[b]scale=640:360[small]", "-map", "[a]", "-map", "0:a", "-map", "[small]", "-map",
                 "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-b:v:0", "3000k",
                 "-b:v:1", "800k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-master_pl_name",
                 "master.m3u8", "-var_stream_map", "v:0,a:0 v:1,a:1", "-hls_segment_filename",
                 (site / "hls" / "v%v_%03d.ts").string(), (site / "hls" / "v%v.m3u8").string()});
  // The source address is relative, so it resolves to /hls/master.m3u8 on the test server. The
  // temporary stream closes at the end of this statement, which puts the page on disk before
  // anything asks for it.
  std::ofstream(site / "watch.html") << "<!doctype html><html><head><title>Bench clip</title></head><body>"
                                        "<video controls><source src=\"hls/master.m3u8\" "
                                        "type=\"application/x-mpegURL\"></video></body></html>";
  auto router = std::make_shared<httpx::Router>();
  // The first character of the path parameter is dropped because joining an fs::path with a right
  // side that starts with "/" would discard site altogether.
  auto serve = [site](httpx::Request& req, httpx::ResponseWriter& w) {
    httpx::ServeFile(req, w, (site / std::string(req.Param("path")).substr(1)).string());
  };
  router->GET("/*path", serve);
  router->HEAD("/*path", serve);
  httpx::testing::TestServer server(router);
  const std::string page = server.url("/watch.html");

  const fs::path home = root / "home";
  fs::create_directories(home);
  // Started before the loop, so the server's start-up time is in none of the samples.
  Engine engine(home);
  const fs::path direct_dir = root / "direct";
  const fs::path downloads = home / "downloads";

  std::vector<double> direct_download, engine_download, direct_formats, engine_formats;
  for (int run = 0; run < runs; ++run) {
    // A new name for each run, since yt-dlp skips a download whose target file already exists.
    const std::string name = "clip-" + std::to_string(run);
    // Directly, with the selection and container the plugin uses.
    auto t0 = Clock::now();
    // Ignoring the configuration files keeps a user's own yt-dlp settings from changing what is
    // measured.
    Run("yt-dlp", {"--ignore-config", "--newline", "--progress", "--no-mtime", "--format", "bv*+ba/b",
                   "--merge-output-format", "mp4/mkv", "--paths", direct_dir.string(), "--output", name + ".%(ext)s",
                   "--", page});
    direct_download.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

    t0 = Clock::now();
    base::Json created = engine.Call("tasks/create", {{"url", page}, {"name", name}, {"downloadNow", true}});
    const std::string id = created.value("id", "");
    // The status is declared outside the loop body, so it survives from poll to poll. A task not
    // yet in the list leaves it empty, and the wait goes on.
    for (std::string status;;) {
      base::Json progress = engine.Call("tasks/progress", base::Json::object());
      for (const auto& t : progress["list"]) {
        if (t.value("id", "") == id) status = t.value("status", "");
      }
      if (status == "success") break;
      // Without this check, a task that ended badly would be polled forever, as the loop has no
      // time limit of its own.
      if (status == "failed" || status == "stopped") Die("the engine's download ended " + status);
      // The pause bounds what polling adds to the sample: about 5 ms is 0.25 % of a 2 s download.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine_download.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // Checked after the clock was read, so the file tests cost neither side any time.
    if (!fs::exists(downloads / (name + ".mp4")) || !fs::exists(direct_dir / (name + ".mp4"))) {
      Die("a download left no " + name + ".mp4");
    }
    // Equal sizes are the evidence that both sides took the same variant and container. Otherwise
    // the ratio would compare different work.
    if (fs::file_size(downloads / (name + ".mp4")) != fs::file_size(direct_dir / (name + ".mp4"))) {
      Die("the two downloads of " + name + " differ in size");
    }

    t0 = Clock::now();
    // With -J, yt-dlp resolves the page and prints its data as JSON without downloading the media,
    // which is the counterpart of the formats route.
    Run("yt-dlp", {"--ignore-config", "--no-warnings", "--no-progress", "-J", "--", page});
    direct_formats.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    base::Json formats = engine.Call("media/formats", {{"url", page}});
    engine_formats.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The stream was made with two variants, so another count means that the route did different
    // work from what is being timed.
    if (formats["formats"].size() != 2) Die("media/formats did not list the two variants: " + formats.dump());
  }

  const double dd = Median(direct_download), ed = Median(engine_download);
  const double df = Median(direct_formats), ef = Median(engine_formats);
  std::printf("page -> file (%d s of 1280x720 HLS, %d runs, median)\n", seconds, runs);
  std::printf("  yt-dlp directly     %8.3f s\n", dd);
  std::printf("  engine task         %8.3f s\n", ed);
  // This divides one median by the other and does not take the median of the per-run ratios: 2.10
  // s over 2.00 s prints 1.050. The aim is only printed, so missing it does not change the exit
  // code.
  std::printf("  ratio engine/direct %8.3f (aim <= 1.05)\n", ed / dd);
  std::printf("formats (median)\n");
  std::printf("  yt-dlp -J directly  %8.3f s\n", df);
  std::printf("  media/formats       %8.3f s\n", ef);
  std::printf("  ratio route/direct  %8.3f (aim <= 1.1)\n", ef / df);
  return 0;
}
