// ffmpeg's console while it reads a downloaded file (every line of it feeds
// a job's progress and error), and the first bytes of that file.
#include <cmath>
#include <string>

#include "common/base/strings.h"
#include "fuzz/fuzz_target.h"
#include "internal/pkg/mediaprobe/media_input.h"

QUILLON_FUZZ_TARGET(ffmpeg_console) {
  namespace mp = quillon::mediaprobe;
  (void)mp::LooksLikePlaylist(data);
  mp::FFmpegOutput out;
  for (const auto& line : quillon::base::Split(data, "\n")) {
    out.Feed(line);
    QUILLON_FUZZ_CHECK(mp::StripColor(line).find('\x1b') == std::string::npos);
    (void)mp::CleanFFmpegLine(line);
  }
  QUILLON_FUZZ_CHECK(std::isfinite(out.Written()) && out.Written() >= 0);
  if (auto d = out.Duration()) QUILLON_FUZZ_CHECK(std::isfinite(*d) && *d >= 0);
  if (auto p = out.Percent()) QUILLON_FUZZ_CHECK(*p >= 0 && *p <= 100);
  (void)mp::ExplainFFmpegFailure(quillon::base::Error::New("exit status 1"), out);
}
