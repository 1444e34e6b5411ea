/*
 * Pins both version orders with tables of literal versions. The first two tests cover the release
 * form, its channels and the texts it rejects; the last two cover semantic versions, where invalid
 * text still has a place in the order.
 */
#include "deps/pkg/releaseversion/releaseversion.h"

#include <gtest/gtest.h>

namespace quillon::releaseversion {
namespace {

TEST(ReleaseVersionTest, ParsesChannels) {
  auto v = Parse("v1.4.0-beta.2");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->channel, "beta");
  EXPECT_EQ(v->channel_rank, 1u);
  EXPECT_EQ(v->prerelease, 2u);
  EXPECT_EQ(Parse("2.0.1")->channel, "latest");
  // Each text breaks one rule, among them a missing patch, a leading zero, an unknown channel, a
  // channel without a number, a second "v" and a trailing space.
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-rc.1", "1.2.3-beta", "1.2.3-beta.01", "vv1.2.3", "1.2.3 ", ""}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
}

TEST(ReleaseVersionTest, OrderTable) {
  struct Case {
    const char *a, *b;
    int order;
    bool comparable;
  } cases[] = {
      {"1.4.0-beta.2", "1.4.0-test.7", 1, true},
      {"1.4.0-beta.2", "1.4.0", -1, true},
      {"1.4.0", "1.4.0-beta.9", 1, true},
      {"v1.4.0", "1.4.0", 0, true},
      {"1.10.0", "1.9.9", 1, true},
      {"1.4.0-test.10", "1.4.0-test.9", 1, true},
      {"2.0.0-test.0", "1.99.99", 1, true},
      {"1.2", "1.2.0", 0, false},
      {"1.2.0", "garbage", 0, false},
  };
  for (const auto& c : cases) {
    Order o = Compare(c.a, c.b);
    EXPECT_EQ(o.order, c.order) << c.a << " vs " << c.b;
    // The flag is checked as well because an order of 0 alone cannot tell equal versions from
    // incomparable ones.
    EXPECT_EQ(o.comparable, c.comparable) << c.a << " vs " << c.b;
  }
}

TEST(ReleaseVersionTest, SemverPrecedenceChain) {
  // Each version ranks strictly below the next.
  const char* chain[] = {"v1.0.0-alpha", "v1.0.0-alpha.1", "v1.0.0-alpha.beta",
                         "v1.0.0-beta",  "v1.0.0-beta.2",  "v1.0.0-beta.11",
                         "v1.0.0-rc.1",  "v1.0.0",         "v1.0.1",
                         "v1.1.0",       "v2.0.0"};
  const size_t n = std::size(chain);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      // Each pair is compared in both directions and each version with itself, so a sign error or
      // an inconsistent tie shows up, not just a wrong neighbour.
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(CompareSemver(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
    }
  }
}

// "v01.0.0", "v1.0.0-01" and "v1-beta" look like versions but are invalid, so they rank below any
// valid one; two invalid texts tie at 0.
TEST(ReleaseVersionTest, SemverShorthandsBuildAndInvalid) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"v1.2", "v1.2.0", 0},           {"v1", "v1.0.0", 0},      {"v1.0.0+build.5", "v1.0.0", 0},
      {"v1.0.0-rc.1+x", "v1.0.0", -1}, {"v10.0.0", "v9.0.0", 1}, {"vjunk", "v0.0.1", -1},
      {"v0.0.1", "v01.0.0", 1},        {"vjunk", "v1.2.3.4", 0}, {"v1.0.0-01", "v1.0.0", -1},
      {"v1-beta", "v1.0.0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareSemver(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quillon::releaseversion
