// bench_player_stream [--size-mib N] [--ranges N] [--range-kib N] [--runs N]
//
// Writes a file of --size-mib MiB (default 1024) into a temporary folder,
// serves that folder with quillon-player and with nginx (sendfile on, one
// worker, its own 127.0.0.1 port, an access log line per request written
// to a file like the player's) at the same time, then for each server:
//   - downloads the whole file --runs times (default 5) and keeps the median;
//   - requests --ranges (default 2000) random ranges of --range-kib KiB
//     (default 1024) on one kept-alive connection, the same ranges for both;
// taking turns with the two servers, and prints throughput, latency percentiles, the player's resident memory
// before and after, and the player/nginx ratios.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "common/netx/free_port.h"

using quillon::netx::FreeLoopbackPort;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes are in binary units and become bytes by shifting in main: 1024 MiB << 20 is 1073741824
// bytes.
struct Settings {
  int64_t size_mib = 1024;
  int ranges = 2000;
  int64_t range_kib = 1024;
  int runs = 5;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_player_stream: %s\n", why.c_str());
  std::exit(1);
}

// Returns as soon as the fork is done, so a program that cannot be started is not reported here:
// the child exits with 127 and WaitReady later times out. The caller has to signal and reap the
// returned process.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // putenv keeps the pointer it is given, so the strings must live until the exec. This runs in
    // the child, which leaves the bench's own environment alone.
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Looks the program up in PATH when the name has no slash, which is how plain "nginx" is
    // found.
    execvp(args[0], args.data());
    // Unlike exit, this runs no exit handlers and does not flush stdio buffers copied from the
    // parent.
    _exit(127);
  }
  return pid;
}

// libcurl takes a return value other than the number of bytes offered as a write error and aborts
// the transfer, so the full count is returned although the data is dropped.
size_t Discard(char*, size_t size, size_t n, void* counter) {
  *static_cast<int64_t*>(counter) += static_cast<int64_t>(size * n);
  return size * n;
}

// Holds one curl handle for its whole life, which lets libcurl reuse the connection between
// requests. The handle stores the address of bytes_, so an object must stay where it was built and
// must not be copied.
class Fetcher {
 public:
  Fetcher() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &bytes_);
    // Bypasses any proxy named in the environment, which would otherwise stand between the bench
    // and the loopback servers.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
  }
  ~Fetcher() { curl_easy_cleanup(curl_); }

  // Bytes received; dies unless the status is want.
  int64_t Get(const std::string& url, const std::string& range, long want) {
    bytes_ = 0;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Options persist on a reused handle, so a null pointer is needed to clear the range of an
    // earlier request.
    curl_easy_setopt(curl_, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) Die(url + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // Callers pass 200 for the whole file and 206 for a range. A server that ignored the Range
    // header would answer 200 and be caught here.
    if (status != want) Die(url + ": status " + std::to_string(status));
    return bytes_;
  }

 private:
  CURL* curl_;
  int64_t bytes_ = 0;
};

// Any HTTP answer counts as ready, whatever its status, since only the transfer result is tested.
// A wrong path therefore shows up later, in Fetcher::Get.
void WaitReady(const std::string& url) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    CURL* c = curl_easy_init();
    int64_t sink = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Asks for a single byte, so that the probe does not pull the whole file.
    curl_easy_setopt(c, CURLOPT_RANGE, "0-0");
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Die("server did not come up: " + url);
}

// Resident set and its peak, in KiB.
std::pair<long, long> Memory(pid_t pid) {
  // The file is read word by word: "VmRSS: 5120 kB" gives the key, then 5120, and "kB" is the next
  // key, which matches nothing. If the process is gone, both values stay 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, hwm = 0;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> rss;
    else if (key == "VmHWM:") in >> hwm;
  }
  return {rss, hwm};
}

// The first three fields of /proc/loadavg.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Throughputs are in MiB per second and latencies in milliseconds, and the latencies cover the
// range requests only.
struct Result {
  double full_mib_s = 0;
  double ranges_mib_s = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One server under measurement: its URL, a kept-alive connection, and what
// was measured so far.
struct Target {
  std::string url;
  Fetcher fetcher;
  std::vector<double> full_mib_s;
  std::vector<double> latency_ms;
  // Sums only this server's own turns, so the time spent on the other server does not lower its
  // throughput.
  double range_seconds = 0;
};

// The two servers take turns (the order flips every round), so a change in
// the machine's load hits both alike.
std::pair<Result, Result> Measure(Target& a, Target& b, int64_t size, const std::vector<int64_t>& offsets,
                                  int64_t range_len, int runs) {
  for (int i = 0; i < runs; ++i) {
    for (Target* t : (i % 2 == 0) ? std::array{&a, &b} : std::array{&b, &a}) {
      auto t0 = Clock::now();
      // The byte count is compared as well as the status, so a truncated body cannot pass as a
      // fast download.
      if (t->fetcher.Get(t->url, "", 200) != size) Die(t->url + ": short body");
      // The size in MiB over the seconds taken: 1 GiB in 0.5 s is 1024 / 0.5 = 2048 MiB/s.
      t->full_mib_s.push_back(static_cast<double>(size) / (1 << 20) / Seconds(Clock::now() - t0));
    }
  }
  // Short turns, so that a change in load lands on both servers alike.
  constexpr size_t kBlocks = 50;
  // Rounded up so that no range is left over. 2000 ranges give 2049 / 50 = 40 per block; 2010 give
  // 41, which makes 49 full blocks and a last one of a single range.
  size_t per_block = (offsets.size() + kBlocks - 1) / kBlocks;
  for (size_t blk = 0; blk * per_block < offsets.size(); ++blk) {
    for (Target* t : (blk % 2 == 0) ? std::array{&a, &b} : std::array{&b, &a}) {
      auto t0 = Clock::now();
      // The upper bound is clamped because the last block may be shorter than the others.
      for (size_t i = blk * per_block; i < std::min(offsets.size(), (blk + 1) * per_block); ++i) {
        auto s = Clock::now();
        // Both ends of an HTTP byte range are inclusive, hence the -1: 1 MiB from offset 0 is
        // "0-1048575".
        std::string range = std::to_string(offsets[i]) + "-" + std::to_string(offsets[i] + range_len - 1);
        if (t->fetcher.Get(t->url, range, 206) != range_len) Die(t->url + ": short range");
        t->latency_ms.push_back(Seconds(Clock::now() - s) * 1000);
      }
      // Measured around the whole block, so it also includes the small gaps between requests that
      // the single latencies leave out.
      t->range_seconds += Seconds(Clock::now() - t0);
    }
  }
  // Sorts the samples in place, so their order of measurement is lost afterwards.
  auto summarize = [&](Target& t) {
    Result r;
    std::sort(t.full_mib_s.begin(), t.full_mib_s.end());
    r.full_mib_s = t.full_mib_s[t.full_mib_s.size() / 2];
    // All bytes requested over the summed block times: 2000 ranges of 1 MiB in 4 s are 500 MiB/s.
    r.ranges_mib_s = static_cast<double>(range_len) * offsets.size() / (1 << 20) / t.range_seconds;
    std::sort(t.latency_ms.begin(), t.latency_ms.end());
    r.p50_ms = t.latency_ms[t.latency_ms.size() / 2];
    // For 2000 samples the index is 2000 * 99 / 100 = 1980, so 19 samples lie after it. The clamp
    // keeps the index inside the vector.
    r.p99_ms = t.latency_ms[std::min(t.latency_ms.size() - 1, t.latency_ms.size() * 99 / 100)];
    r.max_ms = t.latency_ms.back();
    return r;
  };
  return {summarize(a), summarize(b)};
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Options come in pairs, so a last argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long long v = std::atoll(argv[i + 1]);
    if (k == "--size-mib") s.size_mib = v;
    else if (k == "--ranges") s.ranges = static_cast<int>(v);
    else if (k == "--range-kib") s.range_kib = v;
    else if (k == "--runs") s.runs = static_cast<int>(v);
    else Die("unknown option " + k);
  }
  const int64_t size = s.size_mib << 20;
  const int64_t range_len = s.range_kib << 10;
  // Also keeps the upper bound of the offset distribution below from going negative. A range as
  // long as the file is allowed and leaves 0 as the only offset.
  if (range_len > size) Die("ranges larger than the file");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // mkdtemp replaces the X characters inside this string, so it needs a writable buffer that ends
  // in exactly these six.
  std::string tmpl = (fs::temp_directory_path() / "player-bench-XXXXXX").string();
  fs::path root = mkdtemp(tmpl.data());
  fs::path videos = root / "videos";
  fs::create_directories(videos);
  fs::path file = videos / "big.mp4";
  {
    std::mt19937_64 rng(42);
    // One random MiB (131072 words of 8 bytes) is written again and again, so memory use does not
    // grow with the file size. The content is not playable video, which is enough because the
    // bench only counts bytes.
    std::vector<uint64_t> block((1 << 20) / 8);
    for (auto& w : block) w = rng();
    std::ofstream out(file, std::ios::binary);
    for (int64_t i = 0; i < s.size_mib; ++i) out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    if (!out) Die("cannot write the test file");
  }

  int player_port = FreeLoopbackPort();
  int nginx_port = FreeLoopbackPort();
  fs::create_directories(root / "nginx");
  // With daemon and master process off, nginx stays in the very process that Spawn returned, so
  // the signal and wait at the end reach it. The temp paths lie under root, away from system
  // folders. The keep-alive limit is far above the default 2000 ranges, so the connection is not
  // closed partway. The alias gives both servers the same URL path.
  std::ofstream(root / "nginx" / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "error_log " << (root / "nginx" / "error.log").string() << " warn;\n"
      << "pid " << (root / "nginx" / "nginx.pid").string() << ";\n"
      << "events { worker_connections 256; }\n"
      << "http {\n  access_log " << (root / "nginx" / "access.log").string()
      << ";\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
      << "  types { video/mp4 mp4; }\n  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << (root / "nginx").string() << "/body;\n"
      << "  proxy_temp_path " << (root / "nginx").string() << "/proxy;\n"
      << "  fastcgi_temp_path " << (root / "nginx").string() << "/fastcgi;\n"
      << "  uwsgi_temp_path " << (root / "nginx").string() << "/uwsgi;\n"
      << "  scgi_temp_path " << (root / "nginx").string() << "/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n"
      << "    location /stream/ { alias " << videos.string() << "/; }\n  }\n}\n";

  // The player takes its address and port from the environment, and only its video folder as an
  // argument.
  pid_t player = Spawn({QUILLON_PLAYER_BIN, "-video-root", videos.string()},
                       {"HOST=127.0.0.1", "PORT=" + std::to_string(player_port)}, root / "player.log");
  pid_t nginx = Spawn({"nginx", "-p", (root / "nginx").string(), "-c", (root / "nginx" / "nginx.conf").string(), "-e",
                       (root / "nginx" / "error.log").string()},
                      {}, root / "nginx.log");
  std::string player_url = "http://127.0.0.1:" + std::to_string(player_port) + "/stream/big.mp4";
  std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/stream/big.mp4";
  WaitReady(player_url);
  WaitReady(nginx_url);

  // A fixed seed gives the same offsets on every start with the same settings, so separate runs of
  // the bench can be compared.
  std::mt19937_64 rng(7);
  // Both bounds are inclusive, and the upper one is the last start at which a full range still
  // fits: 1023 MiB for a 1 MiB range in a 1024 MiB file.
  std::uniform_int_distribution<int64_t> pick(0, size - range_len);
  std::vector<int64_t> offsets(s.ranges);
  for (auto& o : offsets) o = pick(rng);

  // Warm the page cache so both servers read from memory.
  Fetcher().Get(nginx_url, "", 200);
  // Taken when the player has answered only the readiness probe, so growth after this point comes
  // from the measured requests.
  auto [rss_before, hwm_before] = Memory(player);

  std::string load_before = LoadAverage();
  // The empty braces build a separate Fetcher inside each target, so each server keeps its own
  // connection.
  Target nginx_target{nginx_url, {}, {}, {}, 0};
  Target player_target{player_url, {}, {}, {}, 0};
  // The results come back in argument order, so n belongs to nginx and p to the player.
  auto [n, p] = Measure(nginx_target, player_target, size, offsets, range_len, s.runs);
  // The peak never falls during a process's life, so it also shows memory that was used during the
  // load and given back since.
  auto [rss_after, hwm_after] = Memory(player);

  std::printf("machine load (1/5/15 min) before: %s, after: %s\n", load_before.c_str(), LoadAverage().c_str());
  std::printf("file %lld MiB, %d ranges of %lld KiB, %d full downloads each (median)\n",
              static_cast<long long>(s.size_mib), s.ranges, static_cast<long long>(s.range_kib), s.runs);
  std::printf("%-14s %14s %14s %10s %10s %10s\n", "server", "full MiB/s", "ranges MiB/s", "p50 ms", "p99 ms", "max ms");
  for (auto [name, r] : {std::pair{"nginx", n}, std::pair{"quillon-player", p}}) {
    std::printf("%-14s %14.0f %14.0f %10.3f %10.3f %10.3f\n", name, r.full_mib_s, r.ranges_mib_s, r.p50_ms, r.p99_ms,
                r.max_ms);
  }
  // The ratios read in opposite directions: above 1 means that the player is faster for throughput
  // (1900 / 2000 prints 0.95, so slower), but slower for latency.
  std::printf("ratio player/nginx: full throughput %.2f, ranges throughput %.2f, p99 latency %.2f\n",
              p.full_mib_s / n.full_mib_s, p.ranges_mib_s / n.ranges_mib_s, p.p99_ms / n.p99_ms);
  std::printf("player memory: RSS %ld KiB -> %ld KiB, peak %ld KiB -> %ld KiB (file %lld MiB)\n", rss_before, rss_after,
              hwm_before, hwm_after, static_cast<long long>(s.size_mib));

  kill(player, SIGTERM);
  kill(nginx, SIGTERM);
  // Both servers are reaped before the folder is removed, since their logs are inside it.
  waitpid(player, nullptr, 0);
  waitpid(nginx, nullptr, 0);
  fs::remove_all(root);
  curl_global_cleanup();
  return 0;
}
