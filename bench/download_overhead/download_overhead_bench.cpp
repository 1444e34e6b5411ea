// A 1 GiB download from nginx on 127.0.0.1 with aria2c started directly,
// and the same download through the engine's scheduler (command builder,
// pseudo-terminal, console parsing, task events) with the same arguments,
// alternating. Prints the wall-time ratio and the engine's own CPU time.
//
//   bench_download_overhead [--runs N] [--mib SIZE]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/model/task_event.h"
#include "internal/pkg/downloader/downloader.h"
#include "internal/pkg/downloader/runner/pty_runner.h"
#include "internal/pkg/downloader/scheduler.h"
#include "common/netx/free_port.h"

using quillon::netx::FreeLoopbackPort;

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

pid_t Spawn(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Flag(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return def;
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double CPU(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

class Dirs final : public downloader::DownloaderConfig {
 public:
  explicit Dirs(std::string out) : out_(std::move(out)) {}
  std::string GetLocalDir() const override { return out_; }
  bool GetDeleteSegments() const override { return true; }
  bool GetDownloadProxySwitch() const override { return false; }
  std::string GetProxy() const override { return ""; }
  std::string GetFFmpegPath() const override { return "ffmpeg"; }
  std::string GetLogDir() const override { return out_; }

 private:
  std::string out_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = Flag(argc, argv, "--runs", 3);
  long mib = Flag(argc, argv, "--mib", 1024);

  char tmpl[] = "/tmp/bench-download-overhead-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  std::string www = dir + "/www", out = dir + "/out";
  fs::create_directories(www);
  fs::create_directories(out);
  fs::permissions(www, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  {
    std::ofstream(www + "/big.mp4").close();
    fs::resize_file(www + "/big.mp4", static_cast<uintmax_t>(mib) << 20);
    fs::permissions(www + "/big.mp4", fs::perms::owner_all | fs::perms::others_read);
  }
  logger::Config lc = logger::DefaultConfig();
  lc.Level = "error";
  lc.LogDir = dir + "/logs";
  lc.Console = false;
  (void)logger::Init(lc);

  int port = FreeLoopbackPort();
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process on;\nworker_processes 2;\n"
                                     << "pid " << dir << "/nginx.pid;\nerror_log /dev/null;\n"
                                     << (::geteuid() == 0 ? "user root;\n" : "")
                                     << "events { worker_connections 1024; }\n"
                                     << "http {\n  access_log /dev/null;\n  sendfile on;\n"
                                     << "  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir << ";\n"
                                     << "  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir << ";\n"
                                     << "  scgi_temp_path " << dir << ";\n"
                                     << "  types { video/mp4 mp4; }\n"
                                     << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << www
                                     << ";\n  }\n}\n";
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t nginx = Spawn({"nginx", "-e", "/dev/null", "-p", dir, "-c", dir + "/nginx.conf"}, devnull);
  auto cleanup = [&] {
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    fs::remove_all(dir);
  };
  for (int i = 0; i < 200 && !PortOpen(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!PortOpen(port)) {
    std::fprintf(stderr, "nginx did not come up\n");
    cleanup();
    return 1;
  }

  plugin::Manager plugins(std::string(QUILLON_SOURCE_DIR) + "/plugins");
  if (!plugins.LoadPlugins() || !plugins.GetByType("aria2")) {
    std::fprintf(stderr, "the aria2 package did not load\n");
    cleanup();
    return 1;
  }
  runner::PTYRunner pty;
  parser::ProgressTracker tracker;
  downloader::DownloaderSvc svc(&plugins, &pty, &tracker, std::make_unique<Dirs>(out));
  downloader::Scheduler scheduler(&svc, 2, {});
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  bool failed = false;
  auto done = [&](bool ok) {
    std::lock_guard lock(mu);
    ++finished;
    failed = failed || !ok;
    cv.notify_all();
  };
  auto on_success =
      scheduler.Bus().Subscribe(model::kTopicTaskSuccess, [&](const model::TaskSuccessPayload&) { done(true); });
  auto on_failure =
      scheduler.Bus().Subscribe(model::kTopicTaskFailed, [&](const model::TaskFailedPayload&) { done(false); });

  model::DownloadParams task;
  task.Type = "aria2";
  task.URL = "http://127.0.0.1:" + std::to_string(port) + "/big.mp4";
  task.Name = "big";
  auto plugin = plugins.GetByType("aria2");
  auto args = svc.buildArgs(*plugin, "aria2", task);
  if (!args) {
    std::fprintf(stderr, "arguments: %s\n", args.error().Message().c_str());
    cleanup();
    return 1;
  }

  std::vector<double> direct, engine;
  double engine_cpu = 0, engine_wall = 0;
  for (int r = 0; r < runs; ++r) {
    fs::remove(out + "/big.mp4");
    auto t0 = Clock::now();
    std::vector<std::string> cmd = {plugin->BinPath};
    cmd.insert(cmd.end(), args->begin(), args->end());
    pid_t p = Spawn(cmd, devnull);
    int status = 0;
    ::waitpid(p, &status, 0);
    direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "direct aria2c failed\n");
      cleanup();
      return 1;
    }

    fs::remove(out + "/big.mp4");
    task.ID = "run" + std::to_string(r);
    double cpu0 = CPU(RUSAGE_SELF);
    t0 = Clock::now();
    if (auto started = scheduler.StartTask(task); !started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().Message().c_str());
      cleanup();
      return 1;
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return finished == r + 1; });
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    engine.push_back(wall);
    engine_wall += wall;
    engine_cpu += CPU(RUSAGE_SELF) - cpu0;
    if (failed) {
      std::fprintf(stderr, "engine download failed\n");
      cleanup();
      return 1;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double d = median(direct), e = median(engine);
  std::printf("download of %ld MiB from nginx on 127.0.0.1, %d runs each, alternating\n", mib, runs);
  std::printf("%-16s %10s\n", "run", "wall (s)");
  std::printf("%-16s %10.3f\n", "aria2c direct", d);
  std::printf("%-16s %10.3f\n", "engine", e);
  std::printf("ratio engine/direct (median wall): %.3f\n", d > 0 ? e / d : 0);
  std::printf("engine CPU: %.3f s over %.3f s of engine downloads (%.2f%%); children CPU total %.3f s\n", engine_cpu,
              engine_wall, engine_wall > 0 ? 100 * engine_cpu / engine_wall : 0, CPU(RUSAGE_CHILDREN));
  cleanup();
  return 0;
}
