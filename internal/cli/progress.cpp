/*
 * Shows job states on a stream through three interchangeable views: appended lines, one line
 * redrawn in place, or nothing. The two visible views remember what they last wrote and skip
 * repeats. They hold the stream by reference, so it must outlive them.
 */
#include "internal/cli/progress.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "common/base/format.h"

namespace quillon::cli {
namespace {

constexpr int kBarWidth = 24;

std::string Percent(double progress) { return base::Sprintf("%.0f%%", progress); }

class LineProgress final : public ProgressView {
 public:
  explicit LineProgress(std::ostream& err) : err_(err) {}
  void Update(const Job& job) override {
    // The first state prints even if it equals the initial members. Speed is not compared, so a
    // change in speed alone prints nothing.
    if (printed_ && job.Status == status_ && job.Progress == progress_) return;
    err_ << base::Sprintf("%s %s %.0f%% %s", job.JobID, job.Status, job.Progress, job.Speed) << "\n";
    err_.flush();
    printed_ = true;
    status_ = job.Status;
    progress_ = job.Progress;
  }
  void Finish() override {}

 private:
  std::ostream& err_;
  bool printed_ = false;
  std::string status_;
  double progress_ = 0;
};

class LiveProgress final : public ProgressView {
 public:
  LiveProgress(std::ostream& err, int columns) : err_(err), columns_(columns) {}
  void Update(const Job& job) override {
    std::string line = LiveLine(job, columns_);
    // Comparing the finished text skips invisible changes: 41.2 and 41.4 both give 41% and ten
    // filled cells.
    if (drawn_ && line == last_) return;
    // Back to the start of the line, the new text, the rest cleared.
    err_ << "\r" << line << "\x1b[K";
    err_.flush();
    drawn_ = true;
    last_ = std::move(line);
  }
  void Finish() override {
    // Without a drawn line no newline is owed. Resetting drawn_ below makes a second Finish silent
    // and lets a later Update draw again.
    if (!drawn_) return;
    err_ << "\n";
    err_.flush();
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  int columns_;
  bool drawn_ = false;
  std::string last_;
};

class SilentProgress final : public ProgressView {
 public:
  void Update(const Job&) override {}
  void Finish() override {}
};

// Display columns of UTF-8 text, counting each code point as one.
size_t Columns(const std::string& s) {
  // UTF-8 continuation bytes have the top bits 10, so only bytes that start a code point are
  // counted.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string CutColumns(const std::string& s, size_t max) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      // The cut falls just before the first code point that does not fit, so no multibyte sequence
      // is split.
      if (cols == max) return s.substr(0, i);
      ++cols;
    }
  }
  return s;
}

}  // namespace

std::string LiveLine(const Job& job, int columns) {
  // NaN and infinities count as 0, and the clamp keeps filled within 0 to 24 so neither string
  // length below goes negative. For example, 50 fills 12 cells.
  double p = std::clamp(std::isfinite(job.Progress) ? job.Progress : 0.0, 0.0, 100.0);
  int filled = static_cast<int>(std::lround(p * kBarWidth / 100));
  std::string bar = "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '-') + "]";
  std::string head = job.JobID + " " + job.Status;
  std::string tail = Percent(job.Progress);
  if (!job.Speed.empty()) tail += " " + job.Speed;
  // The cursor may not reach the last column, or the terminal wraps.
  size_t room = columns > 1 ? size_t(columns - 1) : 79;
  std::string line = head + " " + bar + " " + tail;
  if (Columns(line) <= room) return line;
  // The bar is dropped first, freeing 27 columns; if that is not enough, the cut starts from the
  // right, so speed goes before percentage and status.
  line = head + " " + tail;
  return CutColumns(line, room);
}

std::unique_ptr<ProgressView> NewLineProgress(std::ostream& err) { return std::make_unique<LineProgress>(err); }
std::unique_ptr<ProgressView> NewLiveProgress(std::ostream& err, int columns) {
  return std::make_unique<LiveProgress>(err, columns);
}
std::unique_ptr<ProgressView> NewSilentProgress() { return std::make_unique<SilentProgress>(); }

}  // namespace quillon::cli
