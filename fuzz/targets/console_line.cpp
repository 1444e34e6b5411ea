// The console line parser over downloader output: cleaning of control
// sequences and backspaces, then the shipped plugins' patterns.
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "internal/pkg/downloader/parser/clean.h"
#include "internal/pkg/downloader/parser/line_parser.h"
#include "internal/pkg/downloader/schema/schema.h"

namespace {

using namespace quillon;

// Reads the config.json of two shipped plugins from the source tree and builds one line parser
// from each ConsoleReg; a config that does not parse fails the check.
std::vector<parser::LineParser> ShippedParsers() {
  std::vector<parser::LineParser> out;
  for (const char* name : {"aria2", "quillon-core"}) {
    std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/plugins/" + name + "/config.json");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto cfg = schema::ParsePluginConfig(text);
    QUILLON_FUZZ_CHECK(cfg.has_value());
    auto p = parser::NewLineParser(cfg->Schema.ConsoleReg);
    QUILLON_FUZZ_CHECK(p.has_value());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

QUILLON_FUZZ_TARGET(console_line) {
  // Static, so the config files are read and the parsers built on the first input only.
  static const std::vector<parser::LineParser> parsers = ShippedParsers();
  std::string buf1, buf2;
  // ANSI sequences go first, then backspaces, each stage with a buffer of its own.
  std::string_view cleaned = parser::StripBackspaces(parser::StripANSI(data, buf1), buf2);
  // The form without a buffer must give the same text as the buffered one.
  QUILLON_FUZZ_CHECK(parser::StripANSI(data) == std::string(parser::StripANSI(data, buf1)));
  for (const auto& p : parsers) {
    // A fresh state for each parser, so nothing carries over from one to the next.
    parser::ParseState state;
    (void)p.Parse(cleaned, state);
    (void)p.ParseDestination(cleaned);
  }
}
