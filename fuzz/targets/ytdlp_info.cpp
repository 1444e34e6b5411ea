// What yt-dlp prints about a page (-J), and the error line of its output,
// over arbitrary bytes.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/pkg/mediaformats/mediaformats.h"

QUILLON_FUZZ_TARGET(ytdlp_info) {
  std::string_view input = data;
  if (auto info = quillon::mediaformats::ParseInfoJSON(input)) (void)quillon::mediaformats::ToJson(*info);
  (void)quillon::mediaformats::ErrorReason(input);
  (void)quillon::mediaformats::ExtractArgs(input);
  return;
}
