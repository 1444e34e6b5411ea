/*
 * Checks one known instant against the writer and all three readable forms, then texts that must
 * be refused.
 */
#include "player/internal/http/http_date.h"

#include <gtest/gtest.h>

namespace quillon::player::http {
namespace {

TEST(HttpDate, WritesImfFixdateAndReadsAllThreeForms) {
  constexpr std::time_t kT = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHttpDate(kT), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(text), kT) << text;
  }
  // The third lacks its zone; the fourth matches the first layout but leaves text behind, so it is
  // refused too.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quillon::player::http
