// What ffprobe prints about a remote file, and the user's header block,
// over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pkg/mediaprobe/mediaprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto info = quillon::mediaprobe::Summarize(input)) (void)quillon::mediaprobe::ToJson(*info);
  (void)quillon::mediaprobe::formatHeaders(input);
  (void)quillon::mediaprobe::ParseFrameRate(input);
  return 0;
}
