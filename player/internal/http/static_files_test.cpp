/*
 * Checks the decision functions behind static file serving with plain values; no file is opened
 * and no request is built. Range headers, conditions, multipart framing, boundaries and directory
 * HTML are tested separately. The range and condition cases sit in tables whose header or name is
 * printed on failure, so a further case is one more row.
 */
#include "player/internal/http/static_files.h"

#include <gtest/gtest.h>

#include "player/internal/http/http_date.h"

namespace quillon::player::http {
namespace {

using Kind = RangeRequest::Kind;

// Repeat("0-1", 3) gives "bytes=0-1,0-1,0-1".
std::string Repeat(const std::string& piece, int n) {
  std::string out = "bytes=";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += piece;
  }
  return out;
}

// Ranges reaching past the file are cut, not refused: -5000 gives all 1000 bytes and 990-2000
// gives the last 10. A range wholly outside is dropped when another is usable, and two overlapping
// ranges still pass. The 20-digit end does not fit int64_t and therefore counts as malformed.
TEST(ParseRangeHeader, ReadsSingleAndMultipleRanges) {
  struct Case {
    std::string header;
    int64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 1000, Kind::kWhole, {}},
      {"bytes=0-99", 1000, Kind::kPartial, {{0, 100}}},
      {"bytes=-100", 1000, Kind::kPartial, {{900, 100}}},
      {"bytes=-5000", 1000, Kind::kPartial, {{0, 1000}}},
      {"bytes=900-", 1000, Kind::kPartial, {{900, 100}}},
      {"bytes=990-2000", 1000, Kind::kPartial, {{990, 10}}},
      {"bytes= 0-0 , -1 ,", 1000, Kind::kPartial, {{0, 1}, {999, 1}}},
      {"bytes=0-1,1000-2000", 1000, Kind::kPartial, {{0, 2}}},
      {"bytes=0-9,5-14", 1000, Kind::kPartial, {{0, 10}, {5, 10}}},
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=0-", 0, Kind::kUnsatisfiable, {}},
      {"bytes=5-1", 1000, Kind::kMalformed, {}},
      {"bytes=1", 1000, Kind::kMalformed, {}},
      {"bytes=a-b", 1000, Kind::kMalformed, {}},
      {"bytes=+1-2", 1000, Kind::kMalformed, {}},
      {"bytes=0-99999999999999999999", 1000, Kind::kMalformed, {}},
      {"items=0-1", 1000, Kind::kMalformed, {}},
  };
  for (const Case& c : cases) {
    RangeRequest got = ParseRangeHeader(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
  // These texts become the bodies of the 416 answers, so they are checked besides the kind.
  // "bytes=x" fails for want of a dash.
  EXPECT_EQ(ParseRangeHeader("bytes=2000-", 1000).error, "invalid range: failed to overlap");
  EXPECT_EQ(ParseRangeHeader("bytes=x", 1000).error, "invalid range");
}

// The rows trip different limits. 300 ranges exceed kMaxRanges although they add up to only 300
// MiB of a 1 GiB file; 0-,0- asks for 2000 bytes of 1000; the three small ranges total just 33
// bytes but overlap twice.
TEST(ParseRangeHeader, IgnoresRangeSetsThatWouldMultiplyTheFile) {
  const int64_t kGiB = int64_t{1} << 30;
  struct Case {
    std::string name;
    std::string header;
    int64_t size;
  } cases[] = {
      {"hundreds of overlapping ranges", Repeat("0-1048575", 300), kGiB},
      {"more bytes than the file", "bytes=0-,0-", 1000},
      {"three overlapping small ranges", "bytes=0-9,5-14,8-20", 1000},
      {"too many disjoint ranges", [] {
         std::string h = "bytes=";
         // The bound is inclusive, which makes 101 ranges, one over the limit. They run 0-1,
         // 10-11, 20-21 and so on, 202 bytes with no overlap, so only the count can refuse them.
         for (int i = 0; i <= static_cast<int>(kMaxRanges); ++i) {
           if (i) h += ',';
           h += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
         }
         return h;
       }(), kGiB},
  };
  for (const Case& c : cases) {
    RangeRequest got = ParseRangeHeader(c.header, c.size);
    EXPECT_EQ(got.kind, Kind::kWhole) << c.name;
    EXPECT_TRUE(got.ranges.empty()) << c.name;
  }
}

// Rows that set two headers settle which one wins: a star in If-Match passes despite an older
// If-Unmodified-Since, and an If-None-Match tag keeps a matching If-Modified-Since from giving a
// 304.
TEST(EvaluateConditions, FollowsThePreconditionOrder) {
  const std::time_t kModified = 1700000000;
  // Conditions holds string views, so these strings have to outlive the table that refers to them.
  const std::string at = FormatHttpDate(kModified);
  const std::string before = FormatHttpDate(kModified - 60);
  const std::string after = FormatHttpDate(kModified + 60);
  using O = ConditionOutcome::Kind;
  struct Case {
    std::string name;
    Conditions c;
    O want;
    bool honour_range;
  } cases[] = {
      {"nothing", {.method = "GET"}, O::kServe, true},
      {"not modified since", {.method = "GET", .if_modified_since = at}, O::kNotModified, false},
      {"modified since", {.method = "GET", .if_modified_since = before}, O::kServe, true},
      {"unparsable date is ignored", {.method = "GET", .if_modified_since = "soon"}, O::kServe, true},
      {"if-modified-since ignored for POST", {.method = "POST", .if_modified_since = after}, O::kServe, true},
      {"unmodified since later date", {.method = "GET", .if_unmodified_since = after}, O::kServe, true},
      {"modified after the date", {.method = "GET", .if_unmodified_since = before}, O::kPreconditionFailed, false},
      {"if-match star", {.method = "GET", .if_match = "*"}, O::kServe, true},
      {"if-match a tag we never send", {.method = "GET", .if_match = "\"abc\""}, O::kPreconditionFailed, false},
      {"if-match beats if-unmodified-since", {.method = "GET", .if_match = "*", .if_unmodified_since = before}, O::kServe, true},
      {"if-none-match star", {.method = "HEAD", .if_none_match = "*"}, O::kNotModified, false},
      {"if-none-match star on PUT", {.method = "PUT", .if_none_match = "*"}, O::kPreconditionFailed, false},
      {"if-none-match beats if-modified-since", {.method = "GET", .if_none_match = "\"x\"", .if_modified_since = at}, O::kServe, true},
      {"if-range same date", {.method = "GET", .if_range = at}, O::kServe, true},
      {"if-range older date", {.method = "GET", .if_range = before}, O::kServe, false},
      {"if-range entity tag", {.method = "GET", .if_range = "\"abc\""}, O::kServe, false},
  };
  for (const Case& c : cases) {
    ConditionOutcome got = EvaluateConditions(c.c, kModified);
    EXPECT_EQ(got.kind, c.want) << c.name;
    // The flag matters only when the file is served, so the false in the other rows is not
    // compared.
    if (got.kind == O::kServe) {
      EXPECT_EQ(got.honour_range, c.honour_range) << c.name;
    }
  }
  // Without a modification time dates decide nothing, and If-Range fails.
  EXPECT_EQ(EvaluateConditions({.method = "GET", .if_modified_since = at}, std::nullopt).kind, O::kServe);
  EXPECT_FALSE(EvaluateConditions({.method = "GET", .if_range = at}, std::nullopt).honour_range);
}

TEST(PlanMultipart, FramesEachPartAndCountsEveryByte) {
  std::string file = "0123456789";
  std::vector<ByteRange> ranges = {{0, 2}, {7, 3}};
  MultipartPlan plan = PlanMultipart(ranges, 10, "video/mp4", "BOUND");
  EXPECT_EQ(plan.content_type, "multipart/byteranges; boundary=BOUND");
  std::string body;
  // Joins headers and data in the order ServeContent writes them, so the comparison below covers
  // the body as it is sent.
  for (size_t i = 0; i < ranges.size(); ++i) body += plan.part_headers[i] + file.substr(ranges[i].start, ranges[i].length);
  body += plan.closing;
  EXPECT_EQ(body,
            "--BOUND\r\nContent-Range: bytes 0-1/10\r\nContent-Type: video/mp4\r\n\r\n01"
            "\r\n--BOUND\r\nContent-Range: bytes 7-9/10\r\nContent-Type: video/mp4\r\n\r\n789"
            "\r\n--BOUND--\r\n");
  // The first part takes 67 bytes with its data, the second 70 including its leading line break,
  // and closing 13, in total 150.
  EXPECT_EQ(plan.content_length, static_cast<int64_t>(body.size()));
}

TEST(NewBoundary, IsLongRandomHex) {
  std::string a = NewBoundary(), b = NewBoundary();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each value carries 30 random bytes, so two equal ones by chance are out of practical reach.
  EXPECT_NE(a, b);
}

// The first name shows both escapes at work. In its link the space, angle brackets and apostrophe
// are percent-encoded, leaving only the & for HTML escaping; the visible text is HTML-escaped
// alone. "a folder" comes first by name, not for being a directory.
TEST(DirectoryListingHtml, SortsEscapesAndMarksFolders) {
  std::string html = DirectoryListingHtml({{"b <x>&'.mp4", false}, {"a folder", true}, {"c:d.mp4", false}});
  EXPECT_EQ(html,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%20folder/\">a folder/</a>\n"
            "<a href=\"b%20%3Cx%3E&amp;%27.mp4\">b &lt;x&gt;&amp;&#39;.mp4</a>\n"
            "<a href=\"./c:d.mp4\">c:d.mp4</a>\n"
            "</pre>\n");
}

}  // namespace
}  // namespace quillon::player::http
