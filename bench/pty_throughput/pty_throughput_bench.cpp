// Relaying 200 MB of short console lines through a pseudo-terminal:
// PTYRunner (lines split and handed to a callback) beside util-linux
// `script -qfec`, which relays the same program through its own
// pseudo-terminal into /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/pkg/downloader/runner/pty_runner.h"

using namespace quillon;
using Clock = std::chrono::steady_clock;

namespace {

// Must equal the byte count given to head in kWriter, because main divides by it to get the rate:
// 200e6 / 1e6 = 200 MB.
constexpr double kBytes = 200e6;
// yes never ends by itself; head leaves after exactly 200,000,000 bytes, and the broken pipe then
// stops it. A line is 51 characters plus a newline, which makes about 3.85 million lines.
const std::string kWriter = "yes '[download]  42.0% of 6.00MiB at 1.21MiB/s ETA 00:04' | head -c 200000000";

double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }
double CpuOf(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

struct Figures {
  double wall = 0;
  double relay_cpu = 0;  // the relaying process only
  double total_cpu = 0;  // relay and writer
};

Figures Ours() {
  runner::PTYRunner r;
  size_t lines = 0, bytes = 0;
  rusage self0, kids0, self1, kids1;
  getrusage(RUSAGE_SELF, &self0);
  // Child usage adds up over the life of the process and covers only children already waited for,
  // so the earlier rounds have to be subtracted.
  getrusage(RUSAGE_CHILDREN, &kids0);
  auto t0 = Clock::now();
  auto st = r.Run(base::Background(), "/bin/sh", {"-c", kWriter}, [&](std::string_view line) {
    ++lines;
    bytes += line.size();
  });
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &self1);
  getrusage(RUSAGE_CHILDREN, &kids1);
  if (!st) std::fprintf(stderr, "run failed: %s\n", st.error().Message().c_str());
  f.relay_cpu = CpuOf(self1) - CpuOf(self0);
  f.total_cpu = f.relay_cpu + CpuOf(kids1) - CpuOf(kids0);
  // About 3.85 million lines are written, so fewer than 3 million means much of the output never
  // reached the callback.
  if (lines < 3'000'000) std::fprintf(stderr, "only %zu lines (%zu bytes) arrived\n", lines, bytes);
  return f;
}

Figures Script() {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("script", "script", "-qfec", kWriter.c_str(), "/dev/null", static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit keeps the child from flushing its copy of the parent's
    // stdio buffers, and 127 makes the status check below report it.
    _exit(127);
  }
  int status = 0;
  // wait4 reports script together with the children it has waited for, so relay and writer cannot
  // be told apart and relay_cpu stays 0.
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.total_cpu = CpuOf(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "script failed: %d\n", status);
  return f;
}

}  // namespace

int main() {
  // Best of three rounds each, alternating, against a noisy machine.
  Figures ours{1e9, 1e9, 1e9}, peer{1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    Figures o = Ours(), p = Script();
    // The whole record of the fastest round is kept, so its CPU figures belong to that round and
    // are not minima of their own.
    if (o.wall < ours.wall) ours = o;
    if (p.wall < peer.wall) peer = p;
  }
  const double mb = kBytes / 1e6;
  std::printf("pty_throughput: 200 MB of short lines through a pseudo-terminal (best of 3)\n");
  std::printf("  PTYRunner     %6.2f s  %6.1f MB/s  relay CPU %5.2f ms/MB  relay+writer CPU %5.2f ms/MB\n", ours.wall,
              mb / ours.wall, ours.relay_cpu / mb * 1e3, ours.total_cpu / mb * 1e3);
  std::printf("  script -qfec  %6.2f s  %6.1f MB/s                         relay+writer CPU %5.2f ms/MB\n", peer.wall,
              mb / peer.wall, peer.total_cpu / mb * 1e3);
  std::printf("  ratio (script time / PTYRunner time): %.2f  (>= 1.0: ours no slower)\n", peer.wall / ours.wall);
  std::printf("  ratio (script CPU / PTYRunner CPU):   %.2f\n", peer.total_cpu / ours.total_cpu);
  return 0;
}
