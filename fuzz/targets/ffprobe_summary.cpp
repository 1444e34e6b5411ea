// What ffprobe prints about a remote file, and the user's header block,
// over arbitrary bytes.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/pkg/mediaprobe/mediaprobe.h"

QUILLON_FUZZ_TARGET(ffprobe_summary) {
  std::string_view input = data;
  if (auto info = quillon::mediaprobe::Summarize(input)) (void)quillon::mediaprobe::ToJson(*info);
  (void)quillon::mediaprobe::formatHeaders(input);
  (void)quillon::mediaprobe::ParseFrameRate(input);
  return;
}
