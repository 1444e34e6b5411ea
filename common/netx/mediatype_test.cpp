/*
 * Runs ParseMediaType over well-formed and malformed header values. The good cases cover letter
 * case, quoting, a trailing semicolon and the extended form that replaces a plain parameter.
 */
#include "common/netx/mediatype.h"

#include <gtest/gtest.h>

namespace quillon::netx {
namespace {

TEST(ParseMediaType, TypesAndParameters) {
  struct Case {
    const char* in;
    const char* type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"video/MP4", "video/mp4", {}},
      {"text/html; charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"attachment; filename=\"clip.MKV\"", "attachment", {{"filename", "clip.MKV"}}},
      {"attachment; FileName=a.mp4;", "attachment", {{"filename", "a.mp4"}}},
      {R"(attachment; filename="a \"b\".ts")", "attachment", {{"filename", "a \"b\".ts"}}},
      {"attachment; filename=x.bin; filename*=UTF-8''%E4%B8%AD.mp4", "attachment", {{"filename", "\xE4\xB8\xAD.mp4"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.in);
    // ASSERT leaves the test here on a failed parse, since the next lines dereference the result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->type, c.type) << c.in;
    EXPECT_EQ(got->params, c.params) << c.in;
  }
}

// Covers a missing type or subtype, a parameter without a value, a repeated name and an unclosed
// quote.
TEST(ParseMediaType, Malformed) {
  for (const char* in : {"", "/mp4", "video/", "video/mp4; charset", "video/mp4; a=1; a=2", "a; b=\"open"}) {
    EXPECT_FALSE(ParseMediaType(in)) << in;
  }
}

}  // namespace
}  // namespace quillon::netx
