// Thumbnails of the listed videos: one frame each, made by ffmpeg when it is
// on PATH and kept in a cache folder of the player's own, never beside the
// user's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"

namespace quillon::player::video {

// The folder thumbnails are cached in: $XDG_CACHE_HOME/quillon-player/
// thumbnails, else ~/.cache/quillon-player/thumbnails; empty when neither
// variable is set.
std::string DefaultThumbnailDir();

// The duration ffmpeg reports for its input ("Duration: 00:01:02.50, ..."),
// in seconds; none when the text has no such line.
std::optional<double> ParseFFmpegDuration(std::string_view output);

class Thumbnailer {
 public:
  struct Options {
    std::string ffmpeg = "ffmpeg";  // a name without "/" is looked up in PATH
    std::string cache_dir;
    std::chrono::milliseconds limit = std::chrono::seconds(20);  // per ffmpeg run
  };
  explicit Thumbnailer(Options options);

  struct Thumb {
    std::string path;      // the JPEG in the cache folder
    double duration = -1;  // seconds; below 0 when ffmpeg did not say
  };

  // The thumbnail of the video file at real_path (links resolved), made on
  // first use and again once the file's size or modification time changed.
  // Only one ffmpeg runs at a time and each run has a time limit; a file
  // ffmpeg cannot take a frame from is remembered as such, not retried on
  // every request. Errors: ErrNoThumbnail(), or the cache failing.
  base::Result<Thumb> Get(const std::string& real_path);

  // False once ffmpeg turned out to be missing: thumbnails are then not
  // offered at all.
  bool Available() const;

 private:
  Options options_;
  base::Mutex run_mu_;  // one ffmpeg at a time
  mutable base::Mutex state_mu_;
  bool missing_ GUARDED_BY(state_mu_) = false;
};

// No frame could be had from the file (no video stream, unreadable, ffmpeg
// missing or too slow).
const base::Error& ErrNoThumbnail();

}  // namespace quillon::player::video
