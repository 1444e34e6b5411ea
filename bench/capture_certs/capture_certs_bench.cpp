// Host certificates of the capture CA: time to the first certificate for a
// new host, time for a host already made, and certificates per second, beside
// `openssl req -x509 -newkey rsa:2048` (key, certificate and two files, like
// a new host here) run the same number of times.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/procx/procx.h"
#include "internal/pkg/capture/certificate_manager.h"
#include "internal/pkg/capture/trust_store.h"

using namespace quillon;
using Clock = std::chrono::steady_clock;

namespace {

class NoTrust : public capture::CertificateTrustStore {
 public:
  base::Result<std::vector<std::string>> Install(const std::string&) override { return std::vector<std::string>{}; }
  base::Result<std::vector<std::string>> Uninstall(const std::string&) override { return std::vector<std::string>{}; }
  bool IsTrusted(std::string_view, std::string_view) override { return false; }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, mean;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / double(v.size())};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  int threads = 4;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(3, atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, atoi(argv[i + 1]));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-bench-certs-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  capture::CertificateManager manager(dir + "/certificates", std::make_shared<NoTrust>());
  if (!manager.Status(false).Available) {
    std::fprintf(stderr, "no CA: %s\n", manager.Status(false).Error.c_str());
    return 1;
  }

  // Interleaved so that load changes on the shared machine hit both alike.
  std::vector<double> ours, peer;
  for (int i = 0; i < runs; ++i) {
    std::string host = "new" + std::to_string(i) + ".bench.test";
    auto start = Clock::now();
    auto cert = manager.GetCertificateForHost(host);
    ours.push_back(Ms(Clock::now() - start));
    if (!cert) {
      std::fprintf(stderr, "certificate: %s\n", cert.error().Message().c_str());
      return 1;
    }
    start = Clock::now();
    auto r = procx::RunCommand(std::chrono::seconds(60), "openssl",
                               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/peer.key", "-out",
                                dir + "/peer.crt", "-subj", "/CN=" + host, "-days", "730"});
    peer.push_back(Ms(Clock::now() - start));
    if (!r.ok()) {
      std::fprintf(stderr, "openssl: %s\n", r.output.c_str());
      return 1;
    }
  }
  Stats o = Summarise(ours), p = Summarise(peer);

  // A host already made: memory look-up.
  const int lookups = 200000;
  auto start = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    if (!manager.GetCertificateForHost("new0.bench.test")) return 1;
  }
  double cached_ms = Ms(Clock::now() - start) / lookups;

  // A host made by an earlier run: read from disk and checked.
  capture::CertificateManager reopened(dir + "/certificates", std::make_shared<NoTrust>());
  reopened.Status(false);
  std::vector<double> disk;
  for (int i = 0; i < std::min(runs, 20); ++i) {
    auto s = Clock::now();
    if (!reopened.GetCertificateForHost("new" + std::to_string(i) + ".bench.test")) return 1;
    disk.push_back(Ms(Clock::now() - s));
  }
  Stats d = Summarise(disk);

  // Throughput with several requesting threads, new hosts each.
  std::atomic<int> next{0};
  const int total = runs;
  start = Clock::now();
  std::atomic<bool> parallel_failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < total; i = next++)
        if (!manager.GetCertificateForHost("par" + std::to_string(i) + ".bench.test")) parallel_failed = true;
    });
  }
  for (auto& t : pool) t.join();
  if (parallel_failed) return 1;
  double parallel_per_s = total / (Ms(Clock::now() - start) / 1000);

  std::printf("capture host certificates, %d runs (RSA 2048)\n", runs);
  std::printf("  new host, first certificate: median %.1f ms, mean %.1f ms\n", o.median, o.mean);
  std::printf("  openssl req -x509 -newkey rsa:2048: median %.1f ms, mean %.1f ms\n", p.median, p.mean);
  std::printf("  ratio to openssl: median %.2fx, mean %.2fx (target <= 1.10x)\n", o.median / p.median, o.mean / p.mean);
  std::printf("  cached host: %.3f us per look-up, %.6f of a new host (target < 0.001)\n", cached_ms * 1000,
              cached_ms / o.median);
  std::printf("  host made by an earlier run (from disk): median %.2f ms\n", d.median);
  std::printf("  certificates per second: %.1f on one thread, %.1f on %d threads; openssl %.1f per second\n",
              1000 / o.mean, parallel_per_s, threads, 1000 / p.mean);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
