/*
 * Cuts each chunk at its breaks, joins the first piece to the tail kept in pending_, and hands
 * over the new tail early, so that a progress line without a break is seen too.
 */
#include "internal/pkg/downloader/runner/line_splitter.h"

namespace quillon::runner {

void LineSplitter::Feed(std::string_view chunk) {
  if (!deliver_) return;
  const char* data = chunk.data();
  const size_t n = chunk.size();
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    // Both break characters are at or below '\r', so one comparison passes ordinary text.
    if (c > '\r' || (c != '\n' && c != '\r')) continue;
    std::string_view part(data + start, i - start);
    if (pending_.empty()) {
      Deliver(part);
    } else {
      pending_.append(part);
      Deliver(pending_);
      pending_.clear();
    }
    if (c == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  pending_.append(data + start, n - start);
  if (pending_.size() > kMaxPending) {
    pending_.clear();
    pending_.shrink_to_fit();
    return;
  }
  Deliver(pending_);
}

void LineSplitter::Finish() {
  if (!deliver_) return;
  Deliver(pending_);
  pending_.clear();
}

}  // namespace quillon::runner
