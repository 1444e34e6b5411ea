// What the command-line client reads from an engine: the response envelope
// and the job and capability records inside it, then printed back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cli/client.h"
#include "internal/cli/progress.h"
#include "internal/cli/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto payload = quillon::cli::DecodeEnvelope(input);
  if (!payload) return 0;
  quillon::cli::Job job;
  if (quillon::cli::FromJson(*payload, job)) {
    (void)quillon::cli::ToJson(job).dump(2);
    (void)quillon::cli::LiveLine(job, 80);
  }
  quillon::cli::Capabilities caps;
  if (quillon::cli::FromJson(*payload, caps)) (void)quillon::cli::ToJson(caps).dump(2);
  return 0;
}
