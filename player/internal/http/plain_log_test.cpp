/*
 * Pins the prefix to a fixed zone: 08:49:37 GMT is 16:49:37 in Shanghai.
 */
#include "player/internal/http/plain_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillon::player::http {
namespace {

TEST(LogPrefix, IsLocalDateAndTimeWithSlashes) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate what getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(LogPrefix(784111777), "1994/11/06 16:49:37 ");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quillon::player::http
