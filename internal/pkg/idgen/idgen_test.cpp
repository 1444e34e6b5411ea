#include "internal/pkg/idgen/idgen.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace quillon::idgen {
namespace {

TEST(Generate, TenCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = Generate();
    ASSERT_EQ(id.size(), 10u) << id;
    for (char c : id) ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u) << "identifiers repeat";
}

// Every character must be about equally likely. A modulo over raw bytes
// would make the first 8 characters (256 % 62) a quarter more frequent
// than the rest; this test tells the two apart with a wide margin.
TEST(Generate, CharactersAreUniform) {
  std::array<int, 62> counts{};
  constexpr int kIds = 31000;  // 310,000 characters, 5,000 expected per character
  for (int i = 0; i < kIds; ++i) {
    for (char c : Generate()) ++counts[kAlphabet.find(c)];
  }
  const double expected = kIds * 10.0 / 62;
  double chi2 = 0;
  for (int n : counts) chi2 += (n - expected) * (n - expected) / expected;
  // 61 degrees of freedom: the 99.99th percentile is about 117; modulo bias
  // would give a statistic in the thousands.
  EXPECT_LT(chi2, 130) << "chi-squared " << chi2;
  double low = 0, high = 0;
  for (int i = 0; i < 8; ++i) low += counts[i];
  for (int i = 8; i < 62; ++i) high += counts[i];
  EXPECT_NEAR(low / 8 / (high / 54), 1.0, 0.03);
}

}  // namespace
}  // namespace quillon::idgen
