// An audio extraction through the local media processor (asset lookup,
// output reservation, ffmpeg under a pseudo-terminal, registration of the
// output, ffmpeg's console read for the job's progress) against the same
// ffmpeg command started directly, alternating, on one made 10-minute
// video. Prints the median wall times, their spread and the ratio
// (processor / direct; aim: at most 1.02). Nine runs by default, so a 2 %
// difference stands out of the spread.
//
//   bench_media_extract [--runs N] [--seconds S]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base/temp_dir.h"
#include "common/procx/procx.h"
#include "internal/pkg/downloader/runner/pty_runner.h"
#include "internal/repository/asset_repository.h"
#include "internal/repository/db.h"
#include "internal/service/asset_service.h"
#include "internal/service/audio_transcode.h"
#include "internal/service/media_processor.h"

using namespace quillon;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

extern char** environ;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// ffmpeg started directly, its output discarded like the processor does.
double Direct(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/usr/bin/ffmpeg";
  argv.push_back(program.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) Die("spawn ffmpeg");
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("direct ffmpeg failed");
  return s;
}

double ThroughProcessor(service::LocalMediaProcessor& processor, const std::string& asset_id) {
  auto start = Clock::now();
  auto job = processor.Start(base::Background(), {"extract_audio", asset_id, base::Json::object()});
  if (!job) Die("start: " + job.error().Message());
  std::string uuid = job->JobID.substr(service::kProcessJobPrefix.size());
  // Polled finely so that polling adds next to nothing to the figure.
  while (true) {
    auto now = processor.Get(uuid);
    if (now && model::IsFinalMediaJobStatus(now->Status)) {
      if (now->Status != model::kMediaJobSucceeded) Die("job " + now->Status + ": " + now->Error);
      // The progress was read all the way through, or the figure is not ours.
      if (now->Progress != 100) Die("job ended without its progress at 100");
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The spread of the middle half, relative to the median.
double Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double q1 = v[v.size() / 4], q3 = v[(v.size() * 3) / 4];
  return (q3 - q1) / v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9, seconds = 600;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  testing::TempDir dir;
  std::string video = dir.Join("clip.mp4");
  auto made = procx::CombinedOutput(base::Background(), procx::Command{"ffmpeg",
                                                                       {"-v",
                                                                        "error",
                                                                        "-y",
                                                                        "-f",
                                                                        "lavfi",
                                                                        "-i",
                                                                        "testsrc=size=320x240:rate=10",
                                                                        "-f",
                                                                        "lavfi",
                                                                        "-i",
                                                                        "sine=frequency=440:sample_rate=48000",
                                                                        "-t",
                                                                        std::to_string(seconds),
                                                                        "-ac",
                                                                        "2",
                                                                        "-c:v",
                                                                        "libx264",
                                                                        "-preset",
                                                                        "ultrafast",
                                                                        "-c:a",
                                                                        "aac",
                                                                        video},
                                                                       {},
                                                                       {}});
  if (!made.ok()) Die("making the source: " + made.output);

  auto db = repository::NewDB(dir.Join("data.db"));
  if (!db) Die(db.error().Message());
  repository::AssetRepository repo(db->get());
  service::AssetService assets(&repo);
  runner::PTYRunner pty;
  service::LocalMediaProcessor processor(&repo, &assets, &pty, "/usr/bin/ffmpeg");
  auto asset = assets.RegisterDownloadAsset(video);
  if (!asset) Die(asset.error().Message());

  std::string out = dir.Join("clip.audio.mp3");
  auto args = service::buildFFmpegAudioTranscodeArgs(video, out, service::buildFormatConvertOptions({}, "mp3"));
  std::vector<double> direct, ours;
  for (int i = 0; i < runs; ++i) {
    // Alternating, so that load changes on the machine reach both alike.
    direct.push_back(Direct(args));
    fs::remove(out);
    ours.push_back(ThroughProcessor(processor, asset->ID));
    fs::remove(out);
  }
  double d = Median(direct), o = Median(ours);
  std::printf("source: %d s video with 48 kHz stereo audio, mp3 at 192k, %d runs each\n", seconds, runs);
  std::printf("direct ffmpeg     median %.3f s (middle half within %.1f %%)\n", d, 100 * Spread(direct));
  std::printf("media processor   median %.3f s (middle half within %.1f %%), progress read\n", o, 100 * Spread(ours));
  std::printf("ratio processor/direct: %.3f (aim: at most 1.02)\n", o / d);
  return 0;
}
