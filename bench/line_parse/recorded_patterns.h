// The console patterns of the recordings in bench/line_parse/testdata, as the
// line-parsing benchmark, the parser's recorded-output test and the real
// aria2c run test apply them.
#pragma once

#include "internal/pkg/downloader/schema/schema.h"

namespace quillon::bench {

inline schema::ConsoleReg Aria2cBenchPatterns() {
  schema::ConsoleReg reg;
  reg.Percent = R"(\((\d+(?:\.\d+)?)%\))";
  reg.Speed = R"(DL:([^\s\]]+))";
  reg.Start = R"(\[#[0-9a-f]+ )";
  reg.Error = R"(\[ERROR\]|errorCode=)";
  reg.Destination = R"(Download complete: (.+))";
  return reg;
}

inline schema::ConsoleReg YtdlpBenchPatterns() {
  schema::ConsoleReg reg;
  reg.Percent = R"(\[download\]\s+([\d.]+)%)";
  reg.Speed = R"(at\s+(\S+/s))";
  reg.Start = R"(^\[download\] Destination:)";
  reg.Error = R"(^ERROR:)";
  reg.IsLive = R"(is a live stream)";
  reg.Destination = R"re(\[download\] Destination: (.+)|Merging formats into "(.+)")re";
  return reg;
}

}  // namespace quillon::bench
