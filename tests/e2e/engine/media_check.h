// Programs run by end-to-end tests to make and check media: ffmpeg for the
// sources, ffprobe for what a download wrote.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/strings.h"
#include "common/procx/procx.h"

namespace quillon::e2e {

// The program's combined output, within two minutes.
inline procx::RunResult RunProgram(const std::string& program, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  procx::Command cmd;
  cmd.name = program;
  cmd.args = std::move(args);
  procx::RunResult r = procx::CombinedOutput(ctx, cmd);
  cancel();
  return r;
}

// Seconds of media in a file as ffprobe reads them; negative when it cannot.
inline double ProbeDuration(const std::filesystem::path& file) {
  auto r = RunProgram("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  if (!r.ok()) return -1;
  try {
    return std::stod(std::string(base::TrimSpace(r.output)));
  } catch (...) {
    return -1;
  }
}

// The kinds of the file's streams in order, e.g. "video,audio".
inline std::string ProbeStreams(const std::filesystem::path& file) {
  auto r =
      RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
  if (!r.ok()) return "ffprobe failed: " + r.output;
  return base::Join(base::Fields(r.output), ",");
}

}  // namespace quillon::e2e
