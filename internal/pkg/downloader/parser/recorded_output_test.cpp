// Runs the recorded aria2c and yt-dlp console output through the parser and
// the line handler with the benchmark's and the shipped plugins' patterns,
// and compares every result with the trace kept in testdata. The trace was
// taken from the plain regex-per-pattern parser, so any shortcut taken for
// speed has to reproduce it exactly.
//
// To rewrite the trace after an intended change of behaviour, run the test
// with QUILLON_WRITE_RECORDED_TRACE=1 and review the diff.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/line_parse/recorded_patterns.h"
#include "common/base/format.h"
#include "common/base/json.h"
#include "common/base/strings.h"
#include "internal/pkg/downloader/parser/clean.h"
#include "internal/pkg/downloader/parser/line_handler.h"

namespace quillon::parser {
namespace {

using namespace std::chrono_literals;

std::string SourceDir() {
  const char* src = std::getenv("QUILLON_SOURCE_DIR");
  return src ? src : QUILLON_SOURCE_DIR;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The complete lines of a recording, split where the runner splits them.
std::vector<std::string> RecordedLines(const std::string& name) {
  std::string raw = ReadFile(SourceDir() + "/bench/line_parse/testdata/" + name);
  std::vector<std::string> lines;
  std::string cur;
  for (char c : raw) {
    if (c == '\r' || c == '\n') {
      if (!cur.empty()) lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

schema::ConsoleReg ShippedPatterns(const std::string& plugin) {
  auto json = base::ParseJson(ReadFile(SourceDir() + "/plugins/" + plugin + "/config.json"));
  EXPECT_TRUE(json.has_value()) << plugin;
  schema::ConsoleReg reg;
  if (!json) return reg;
  const base::Json* cr = nullptr;
  // The patterns sit in the plugin's one downloader entry, under "consoleReg".
  std::vector<const base::Json*> todo{&*json};
  while (!todo.empty() && !cr) {
    const base::Json* j = todo.back();
    todo.pop_back();
    if (j->is_object() && j->contains("consoleReg")) cr = &(*j)["consoleReg"];
    if (j->is_object() || j->is_array()) {
      for (const auto& v : *j) todo.push_back(&v);
    }
  }
  EXPECT_NE(cr, nullptr) << plugin;
  if (!cr) return reg;
  reg.Percent = cr->value("percent", "");
  reg.Speed = cr->value("speed", "");
  reg.Error = cr->value("error", "");
  reg.Start = cr->value("start", "");
  reg.IsLive = cr->value("isLive", "");
  reg.Destination = cr->value("destination", "");
  return reg;
}

// Every result of Parse, ParseDestination and the line handler, line by line.
std::string Trace(const std::string& patterns_name, const schema::ConsoleReg& reg, const std::string& recording) {
  auto parser = NewLineParser(reg);
  EXPECT_TRUE(parser.has_value()) << patterns_name;
  if (!parser) return {};
  std::string out;
  auto add = [&](const std::string& s) { out += s + "\n"; };
  add("== " + patterns_name + " on " + recording);

  ParseState st;
  int n = 0;
  for (const std::string& line : RecordedLines(recording)) {
    ParseResult r = parser->Parse(line, st);
    if (r.Event == kEventReady) st.Ready = true;
    std::string message(base::TrimSpace(StripBackspaces(line)));
    add(base::Sprintf("parse %d event=%q error=%q ready=%t percent=%v speed=%q live=%t dest=%q msgdest=%q", n++,
                      std::string(r.Event), r.Error, st.Ready, st.Percent, st.Speed, st.IsLive,
                      parser->ParseDestination(line), parser->ParseDestination(message)));
  }

  ProgressTracker::Clock::time_point now{};
  ProgressTracker tracker(50ms, [&] { return now; });
  model::Callbacks cb;
  cb.OnMessage = [&](const model::MessageEvent& e) { add("message " + base::Quote(e.Message)); };
  cb.OnDestination = [&](const model::TaskID&, const std::string& p) { add("destination " + base::Quote(p)); };
  auto progress = [&](const model::ProgressEvent& e) {
    add(base::Sprintf("%s percent=%v speed=%q live=%t", e.Type, e.Percent, e.Speed, e.IsLive));
  };
  cb.OnReady = progress;
  cb.OnProgress = progress;
  LineHandler handler("task", *parser, cb, tracker);
  for (const std::string& line : RecordedLines(recording)) {
    now += 20ms;
    handler.HandleLine(line);
  }
  add("last error " + base::Quote(handler.LastOutputError()));
  return out;
}

TEST(RecordedOutputTest, ParsingReproducesTheKeptTrace) {
  const std::pair<std::string, schema::ConsoleReg> pattern_sets[] = {
      {"bench aria2c", bench::Aria2cBenchPatterns()},
      {"bench yt-dlp", bench::YtdlpBenchPatterns()},
      {"plugin aria2", ShippedPatterns("aria2")},
      {"plugin quillon-core", ShippedPatterns("quillon-core")},
  };
  std::string got;
  for (const auto& [name, reg] : pattern_sets) {
    for (const char* recording : {"aria2c.raw", "ytdlp.raw"}) got += Trace(name, reg, recording);
  }

  const std::string golden = SourceDir() + "/internal/pkg/downloader/parser/testdata/recorded_trace.txt";
  if (std::getenv("QUILLON_WRITE_RECORDED_TRACE")) {
    std::ofstream(golden, std::ios::binary) << got;
    GTEST_SKIP() << "trace written to " << golden;
  }
  std::string want = ReadFile(golden);
  ASSERT_FALSE(want.empty()) << golden;
  // Line by line, so a difference names the line it is on.
  std::istringstream gs(got), ws(want);
  std::string g, w;
  int line = 1;
  while (std::getline(ws, w)) {
    ASSERT_TRUE(std::getline(gs, g)) << "trace ends early at line " << line;
    ASSERT_EQ(g, w) << "trace line " << line;
    ++line;
  }
  EXPECT_FALSE(std::getline(gs, g)) << "trace has extra lines from line " << line;
}

}  // namespace
}  // namespace quillon::parser
