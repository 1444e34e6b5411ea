// Measures how soon quillon_get_job with waitSeconds answers once its job
// ends: a job that turns "succeeded" 2 s after the call, asked for through
// the MCP protocol layer (schema check, wait, structured answer), with and
// without a progress token (the notifications are counted). Prints the
// delay from the job's end to the answer for each run and the worst
// (aim: within 100 ms), beside a plain call's answer time as the peer.
//
//   build/release/bin/bench_mcp_wait [--runs N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "internal/mcpserver/protocol.h"
#include "internal/mcpserver/tools.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

// One job that is running until `ends`, then succeeded.
class TimedJob final : public mcpserver::Automation {
 public:
  Clock::time_point ends;
  base::Result<model::MediaJob> GetJob(const std::string& id) override {
    model::MediaJob j;
    j.JobID = id;
    j.Kind = "download";
    const bool done = Clock::now() >= ends;
    j.Status = done ? "succeeded" : "running";
    j.Progress = done ? 100 : 50;
    return j;
  }
  base::Result<model::MediaJob> CancelJob(const std::string& id) override { return GetJob(id); }
  base::Result<std::vector<model::MediaCapability>> Capabilities(const base::ContextPtr&) override {
    return std::vector<model::MediaCapability>{};
  }
  base::Result<model::MediaJob> StartDownload(const model::DownloadVideoInput&) override { return GetJob("download:x"); }
  base::Result<model::MediaJob> StartProcess(const base::ContextPtr&, const model::ProcessMediaInput&) override {
    return GetJob("process:x");
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  TimedJob automation;
  mcpserver::Protocol protocol(mcpserver::QuillonServerInfo());
  mcpserver::RegisterTools(protocol, &automation);
  auto call = [&](bool progress, int* notes) {
    base::Json params = {{"name", "quillon_get_job"}, {"arguments", {{"jobId", "download:x"}, {"waitSeconds", 10}}}};
    if (progress) params["_meta"] = {{"progressToken", 7}};
    base::Json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
    mcpserver::RequestContext ctx([] { return base::Background(); },
                                  [notes](const std::string&) { ++*notes; });
    auto answer = protocol.Handle(msg, ctx);
    if (!answer || answer->find("\"succeeded\"") == std::string::npos) {
      std::fprintf(stderr, "bench_mcp_wait: unexpected answer %s\n", answer ? answer->c_str() : "(none)");
      std::exit(1);
    }
  };

  std::printf("quillon_get_job waitSeconds=10 for a job that ends 2 s after the call\n");
  double worst = 0;
  for (int r = 0; r < runs; ++r) {
    for (bool progress : {false, true}) {
      int notes = 0;
      automation.ends = Clock::now() + std::chrono::seconds(2);
      call(progress, &notes);
      const double late = std::chrono::duration<double, std::milli>(Clock::now() - automation.ends).count();
      worst = std::max(worst, late);
      std::printf("  run %d %-16s answered %6.1f ms after the end (%d progress notifications)\n", r + 1,
                  progress ? "with progress:" : "plain:", late, notes);
    }
  }
  // The peer: the same call for a job already final, which answers at once.
  automation.ends = Clock::now();
  int notes = 0;
  const auto start = Clock::now();
  call(false, &notes);
  const double immediate = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("  worst delay after the end: %.1f ms (aim <= 100 ms); a final job's call takes %.2f ms\n", worst,
              immediate);
  return 0;
}
