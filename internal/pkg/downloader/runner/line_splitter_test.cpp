/*
 * Checks the splitter by feeding it chosen chunks and comparing the deliveries in order. Split
 * collects them for the table of break rules, where a provisional tail counts as a delivery of its
 * own. The other tests cover NUL bytes, the cap on the tail and a missing callback.
 */
#include "internal/pkg/downloader/runner/line_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon::runner {
namespace {

using Lines = std::vector<std::string>;

// Copies each delivered view into a string, since the view may point into the splitter's own
// buffer, which later chunks change.
Lines Split(const std::vector<std::string>& chunks, bool finish = true) {
  Lines out;
  LineSplitter s([&](std::string_view line) { out.emplace_back(line); });
  for (const auto& c : chunks) s.Feed(c);
  if (finish) s.Finish();
  return out;
}

TEST(LineSplitterTest, BreakRules) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines want;
  };
  const Case cases[] = {
      {"CR, CR LF and LF in one chunk", {"10%\r20%\r\n30%\n"}, {"10%", "20%", "30%"}},
      {"LF CR is two breaks, no empty line", {"a\n\rb\n"}, {"a", "b"}},
      {"runs of breaks give no empty lines", {"\r\n\r\n\n\r\rx\n\n"}, {"x"}},
      {"CR at a chunk end, LF at the next start", {"a\r", "\nb\n"}, {"a", "b"}},
      {"completed later: provisional first, whole line after", {"down", "load 5%\n"}, {"down", "download 5%"}},
      {"tail grows chunk by chunk", {"a", "b", "c\r"}, {"a", "ab", "abc"}},
      {"unterminated at the end: once more", {"x\nlast"}, {"x", "last", "last"}},
      {"CR LF split after a provisional tail", {"p\r", "\n"}, {"p"}},
      {"bytes pass untouched", {"\xff\x1b[0m\b\n"}, {"\xff\x1b[0m\b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.chunks), c.want) << c.name;
}

TEST(LineSplitterTest, NulBytesStayInsideTheLine) {
  // The explicit length of 4 keeps the text from ending at the NUL.
  std::string chunk("a\0b\n", 4);
  Lines got = Split({chunk});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string("a\0b", 3));
}

TEST(LineSplitterTest, OverlongTailIsDroppedAndReadingGoesOn) {
  const size_t kChunk = 4096;
  std::vector<std::string> chunks;
  size_t total = 0;
  // Runs 257 times: 256 chunks of 4096 bytes fill the cap exactly, which is still delivered, and
  // the 257th exceeds it.
  while (total <= LineSplitter::kMaxPending) {
    chunks.push_back(std::string(kChunk, 'x'));
    total += kChunk;
  }
  chunks.push_back("yy\nnext\n");
  std::vector<size_t> sizes;
  Lines tail;
  LineSplitter s([&](std::string_view line) {
    sizes.push_back(line.size());
    // The growing tails are at least 4096 bytes long, so only "yy" and "next" get in.
    if (line.size() < 16) tail.emplace_back(line);
  });
  for (const auto& c : chunks) s.Feed(c);
  s.Finish();

  // Provisional deliveries grow up to the cap; the chunk that passes it is
  // dropped without delivery, and the line goes on from there.
  ASSERT_EQ(sizes.size(), 256u + 2u);  // 256 growing tails, then "yy" and "next"
  // Stops before the last three entries, which are checked one by one below.
  for (size_t i = 0; i + 3 < sizes.size(); ++i) EXPECT_EQ(sizes[i], (i + 1) * kChunk);
  EXPECT_EQ(sizes[sizes.size() - 3], LineSplitter::kMaxPending);
  EXPECT_EQ(sizes[sizes.size() - 2], 2u) << "only the text after the drop remains";
  EXPECT_EQ(tail, (Lines{"yy", "next"}));
}

TEST(LineSplitterTest, WithoutCallbackNothingIsKept) {
  // A null callback leaves deliver_ empty, so Feed returns before it stores any of the 3 MiB.
  LineSplitter s(nullptr);
  s.Feed(std::string(3 << 20, 'x'));
  s.Finish();  // nothing to deliver to, nothing to crash on
}

}  // namespace
}  // namespace quillon::runner
