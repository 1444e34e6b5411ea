/*
 * Checks which source decides the type for a given name, and separately that text types end up
 * with a single charset. Empty data is passed wherever the name alone should be enough.
 */
#include "player/internal/http/content_type.h"

#include <gtest/gtest.h>

namespace quillon::player::http {
namespace {

TEST(DetectContentType, TableThenWebListThenSniffing) {
  // The .js and .ico rows expect types that differ from those in kWebTypes, which shows that the
  // table is asked first; they therefore depend on what that table holds. "LICENSE" and "page"
  // have no extension and get their types from the bytes.
  struct Case {
    const char* name;
    const char* data;
    const char* want;
  } cases[] = {
      {"index.html", "", "text/html; charset=utf-8"},
      {"assets/index-1a2b.css", "", "text/css; charset=utf-8"},
      {"assets/index-1a2b.js", "", "text/javascript; charset=utf-8"},
      {"manifest.json", "", "application/json; charset=utf-8"},
      {"icon-192.png", "", "image/png"},
      {"favicon.ico", "", "image/vnd.microsoft.icon"},
      {"font.woff2", "", "font/woff2"},
      {"app.WEBMANIFEST", "", "application/manifest+json"},
      {"LICENSE", "plain words", "text/plain; charset=utf-8"},
      {"page", "<!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
      {"blob.unknownext", "\x01\x02\x03", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.name, c.data), c.want) << c.name;
}

TEST(DetectContentType, TextTypesCarryExactlyOneCharset) {
  for (const char* name : {"a.html", "a.css", "a.js", "a.mjs", "a.json", "a.txt", "a.xml", "a.svg"}) {
    std::string type = DetectContentType(name, "");
    size_t first = type.find("charset=");
    // Tests a property instead of exact types, so it holds whether .js is text/javascript or
    // application/javascript. "application/j" covers both JavaScript and JSON; types such as
    // image/svg+xml are passed over.
    if (type.starts_with("text/") || type.starts_with("application/j")) {
      ASSERT_NE(first, std::string::npos) << name << ": " << type;
      // Searching from first + 1 finds a second parameter if there is one.
      EXPECT_EQ(type.find("charset=", first + 1), std::string::npos) << name << ": " << type;
    }
  }
}

}  // namespace
}  // namespace quillon::player::http
