// Console parsing throughput: the per-download line handler (cleaning,
// message, destination, Parse, throttled progress) over recorded aria2c and
// yt-dlp output, against a bare RE2 search of one pattern per line.
#include <re2/re2.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/line_parse/recorded_patterns.h"
#include "internal/pkg/downloader/parser/line_handler.h"
#include "internal/pkg/downloader/runner/line_splitter.h"

using namespace quillon;

namespace {

// Counts the processor time of the calling thread, so time during which other work has the core is
// left out of the rates.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The lines the runner would deliver for the recording, read in 4096-byte
// chunks as from the terminal.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  std::vector<std::string> out;
  // Copies each view into a string of its own, so the collected lines don't depend on the
  // splitter's buffer.
  runner::LineSplitter splitter([&](std::string_view l) { out.emplace_back(l); });
  // substr shortens the last chunk by itself: 10,000 bytes are fed as 4096, 4096 and 1808.
  for (size_t i = 0; i < raw.size(); i += 4096) splitter.Feed(std::string_view(raw).substr(i, 4096));
  splitter.Finish();
  return out;
}

// One recorded program: its label, the patterns its handler uses and the split lines, prepared
// before timing so that file reading is not measured.
struct Source {
  const char* name;
  schema::ConsoleReg reg;
  std::vector<std::string> lines;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::string(QUILLON_SOURCE_DIR) + "/bench/line_parse/testdata";
  std::vector<Source> sources(2);
  sources[0].name = "aria2c";
  sources[0].reg = bench::Aria2cBenchPatterns();
  sources[0].lines = Lines(dir + "/aria2c.raw");
  sources[1].name = "yt-dlp";
  sources[1].reg = bench::YtdlpBenchPatterns();
  sources[1].lines = Lines(dir + "/ytdlp.raw");

  const int kTarget = 3'000'000;  // lines per measurement
  std::printf("line_parse: per-line handler over recorded console output (one core)\n");
  bool all_met = true;
  for (const Source& src : sources) {
    auto parser = parser::NewLineParser(src.reg);
    // A recording that can't be opened gives no lines and stops here. The check also protects the
    // loops below, which count by the number of lines and would never end with zero.
    if (!parser || src.lines.empty()) {
      std::fprintf(stderr, "%s: no patterns or no recording\n", src.name);
      return 1;
    }
    // The tracker is shared by the passes over one recording, while the handler is made anew for
    // each pass.
    parser::ProgressTracker tracker;
    size_t messages = 0, progress = 0;
    model::Callbacks cb;
    // The callbacks do next to nothing, so the measured time is that of the handler itself.
    cb.OnMessage = [&](const model::MessageEvent&) { ++messages; };
    cb.OnProgress = [&](const model::ProgressEvent&) { ++progress; };
    cb.OnReady = [](const model::ProgressEvent&) {};
    cb.OnDestination = [](const model::TaskID&, const std::string&) {};

    int handled = 0;
    double t0 = CpuSeconds();
    // Passes are never cut short, so the count can exceed the target: 700 lines need 4,286 passes
    // and give 3,000,200. The rates therefore divide by the actual count.
    while (handled < kTarget) {
      parser::LineHandler handler("bench", *parser, cb, tracker);  // one download per pass
      for (const auto& line : src.lines) handler.HandleLine(line);
      handled += int(src.lines.size());
    }
    double ours = CpuSeconds() - t0;

    // Peer: the least any pattern-based parser does, one search per line.
    re2::RE2 percent(src.reg.Percent);
    size_t hits = 0;
    int searched = 0;
    t0 = CpuSeconds();
    while (searched < kTarget) {
      for (const auto& line : src.lines) hits += re2::RE2::PartialMatch(line, percent);
      searched += int(src.lines.size());
    }
    double peer = CpuSeconds() - t0;

    // 3,000,000 lines in 1.5 seconds of processor time are 2 million lines/s, or 500 ns per line.
    // One source below a million is enough to make the final verdict "NOT met".
    double rate = handled / ours;
    all_met = all_met && rate >= 1e6;
    std::printf(
        "  %-7s %3zu recorded lines: handler %.2f M lines/s (%.0f ns/line), one RE2 search %.2f M lines/s;"
        " handler/search time %.2f; target 1.00 M lines/s: ratio %.2f\n",
        src.name, src.lines.size(), rate / 1e6, ours / handled * 1e9, searched / peer / 1e6,
        ours / handled / (peer / searched), rate / 1e6);
    (void)messages;
    (void)progress;
    (void)hits;
  }
  std::printf("target %s\n", all_met ? "met" : "NOT met");
  return 0;
}
