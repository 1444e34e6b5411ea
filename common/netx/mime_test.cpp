/*
 * Tests both lookup directions and the content sniffing. The lookups read the tables of the
 * machine the test runs on, so the expected values are ones that common system tables agree with,
 * or extensions and types that no table should hold.
 */
#include "common/netx/mime.h"

#include <gtest/gtest.h>

namespace quillon::netx {
namespace {

using namespace std::string_literals;

TEST(Mime, TypeByExtension) {
  EXPECT_EQ(TypeByExtension(".mp4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".MP4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension(""), "");
  // Text types from the system table gain the charset too.
  std::string js = TypeByExtension(".js");
  // A system table may replace the built-in type for ".js". The charset is added only to "text/"
  // types, so "application/javascript" is accepted without it.
  EXPECT_TRUE(js.ends_with("; charset=utf-8") || js == "application/javascript") << js;
}

TEST(Mime, ExtensionByType) {
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      {"text/html", "html"},  // the system table lists "html htm shtml"
      {"TEXT/HTML", "html"}, {"video/webm", "webm"}, {"application/x-no-such-type", ""}, {"", ""},
  };
  // Letter case in the query must not matter, and an unknown or empty type gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(ExtensionByType(c.type), c.want) << c.type;
}

TEST(Mime, DetectContentType) {
  // data is a std::string, so literals that need bytes after a zero byte carry the s suffix. The
  // gzip case has none and stops before its zero, yet its three bytes still match. The "ftypqt"
  // case has a valid 24-byte box but no "mp4" brand, so its zero bytes make it binary.
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"\n\t <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},  // no tag end after the name
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A rest"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "isommp42"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypqt  \x00\x00\x00\x00"
       "qt  abcd"s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3 webm", "video/webm"},
      {"ID3\x03", "audio/mpeg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(600, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace quillon::netx
