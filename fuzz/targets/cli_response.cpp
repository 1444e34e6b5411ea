// What the command-line client reads from an engine: the response envelope
// and the job and capability records inside it, then printed back.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "internal/cli/client.h"
#include "internal/cli/progress.h"
#include "internal/cli/records.h"

QUILLON_FUZZ_TARGET(cli_response) {
  std::string_view input = data;
  auto payload = quillon::cli::DecodeEnvelope(input);
  if (!payload) return;
  quillon::cli::Job job;
  if (quillon::cli::FromJson(*payload, job)) {
    (void)quillon::cli::PrintedJson(job).dump(2);
    (void)quillon::cli::LiveLine(job, 80);
  }
  quillon::cli::Capabilities caps;
  if (quillon::cli::FromJson(*payload, caps)) (void)quillon::cli::ToJson(caps).dump(2);
  return;
}
