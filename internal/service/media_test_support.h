// For the media tests: source files made with ffmpeg, and what ffprobe and
// ffmpeg's ebur128 filter read from an output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/json.h"
#include "common/procx/procx.h"
#include "re2/re2.h"

namespace quillon::service::testing {

struct SourceMedia {
  double seconds = 3;
  int sample_rate = 44100;
  int channels = 2;
  bool video = true;
};

// A tone with pink noise under it (so that encoders spend their bitrate),
// with a small test picture when video is set. Fails the test on error.
inline void MakeMedia(const std::string& path, const SourceMedia& m) {
  std::string rate = std::to_string(m.sample_rate);
  std::vector<std::string> args = {"-v", "error", "-y"};
  if (m.video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"});
  args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + rate + ",volume=0.3", "-f", "lavfi",
                           "-i", "anoisesrc=color=pink:amplitude=0.1:sample_rate=" + rate});
  std::string a = m.video ? "1" : "0", b = m.video ? "2" : "1";
  args.insert(args.end(), {"-filter_complex", "[" + a + "][" + b + "]amix=inputs=2[a]"});
  if (m.video) args.insert(args.end(), {"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast"});
  args.insert(args.end(),
              {"-map", "[a]", "-t", std::to_string(m.seconds), "-ac", std::to_string(m.channels), "-ar", rate, path});
  auto r = procx::CombinedOutput(base::Background(), procx::Command{"ffmpeg", args, {}, {}});
  ASSERT_TRUE(r.ok()) << r.error->Message() << "\n" << r.output;
}

// ffprobe's format and streams of a file as JSON.
inline base::Json Probe(const std::string& path) {
  auto r = procx::CombinedOutput(
      base::Background(),
      procx::Command{
          "ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path}, {}, {}});
  EXPECT_TRUE(r.ok()) << r.output;
  auto j = base::ParseJson(r.output);
  EXPECT_TRUE(j) << r.output;
  return j ? *j : base::Json::object();
}

// The integrated loudness in LUFS that ebur128 measures.
inline double IntegratedLoudness(const std::string& path) {
  auto r = procx::CombinedOutput(
      base::Background(),
      procx::Command{"ffmpeg", {"-nostats", "-hide_banner", "-i", path, "-af", "ebur128", "-f", "null", "-"}, {}, {}});
  EXPECT_TRUE(r.ok()) << r.output;
  // The summary at the end: "Integrated loudness:\n    I:  -14.3 LUFS".
  double lufs = 0;
  re2::StringPiece in(r.output);
  static const re2::RE2 summary(R"(Integrated loudness:\s*I:\s*(-?[0-9.]+) LUFS)");
  EXPECT_TRUE(re2::RE2::PartialMatch(in, summary, &lufs)) << r.output;
  return lufs;
}

}  // namespace quillon::service::testing
