/*
 * Pins down header-name spelling and the token check with tables of inputs, including empty names,
 * doubled hyphens and names that are no tokens.
 */
#include "common/netx/header.h"

#include <gtest/gtest.h>

namespace quillon::netx {
namespace {

TEST(CanonicalHeaderKey, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-auth-apikey", "X-Auth-Apikey"},
      {"X-AUTH-APIKEY", "X-Auth-Apikey"},
      {"MCP-Protocol-Version", "Mcp-Protocol-Version"},
      {"content-type", "Content-Type"},
      {"-x-", "-X-"},
      {"a--b", "A--B"},
      {"with space", "with space"},  // not a token: unchanged
      {"bad:name", "bad:name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(IsToken, Cases) {
  EXPECT_TRUE(IsToken("X-Request-ID"));
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("a b"));
  EXPECT_FALSE(IsToken("a:b"));
  // The two bytes of a UTF-8 "é" lie above 0x7F, outside the token set.
  EXPECT_FALSE(IsToken("caf\xc3\xa9"));
}

}  // namespace
}  // namespace quillon::netx
