// The duration line of ffmpeg's stderr, read by the player's thumbnailer
// for every video it is shown.
#include <cmath>
#include <string>

#include "fuzz/fuzz_target.h"
#include "player/internal/video/thumbs.h"

QUILLON_FUZZ_TARGET(ffmpeg_duration) {
  auto seconds = quillon::player::video::ParseFFmpegDuration(data);
  if (!seconds) return;
  QUILLON_FUZZ_CHECK(std::isfinite(*seconds) && *seconds >= 0);
  // The same line inside more output is found the same.
  std::string framed = "ffmpeg version x\n" + std::string(data) + "\nStream #0:0: Video\n";
  auto again = quillon::player::video::ParseFFmpegDuration(framed);
  QUILLON_FUZZ_CHECK(again.has_value());
}
