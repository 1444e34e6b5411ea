#include "common/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace quillon::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseInspectable) {
  Error inner = Wrap(ErrCanceled(), "run");
  Error outer = Wrap(inner, "download failed");
  EXPECT_EQ(outer.Message(), "download failed: run: context canceled");
  EXPECT_TRUE(Is(outer, ErrCanceled()));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrDeadlineExceeded()));
  ASSERT_NE(outer.Unwrap(), nullptr);
  EXPECT_EQ(outer.Unwrap()->Message(), "run: context canceled");
}

TEST(ErrorTest, SameTextIsNotSameError) {
  Error a = Error::New("context canceled");
  EXPECT_FALSE(Is(a, ErrCanceled()));
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));
}

TEST(ErrorTest, WrapWithChoosesTheWholeMessage) {
  Error e = WrapWith("last output: boom", ErrDeadlineExceeded());
  EXPECT_EQ(e.Message(), "last output: boom");
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded()));
}

TEST(ErrorTest, ErrnoErrorRecognisesMissingFiles) {
  EXPECT_TRUE(Is(ErrnoError("open x", ENOENT), ErrNotExist()));
  EXPECT_FALSE(Is(ErrnoError("open x", EACCES), ErrNotExist()));
  EXPECT_EQ(ErrnoError("open x", EACCES).Message(), "open x: permission denied");
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("bad");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Message(), "bad");
}

// Result adds [[nodiscard]] to std::expected and nothing else: values,
// failures and plain std::expected results all go in and out of it.
TEST(ErrorTest, ResultTakesWhatExpectedTakes) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  ASSERT_TRUE(owned);
  EXPECT_EQ(**owned, 3);
  owned = Fail(ErrCanceled());
  ASSERT_FALSE(owned);
  EXPECT_TRUE(Is(owned.error(), ErrCanceled()));

  std::expected<int, Error> plain = std::unexpected(ErrNotExist());
  Result<int> from_plain = plain;
  EXPECT_TRUE(Is(from_plain.error(), ErrNotExist()));
  from_plain = 5;
  EXPECT_EQ(from_plain.value_or(0), 5);

  Status st = Ok();
  EXPECT_TRUE(st);
  st = Fail("stopped");
  EXPECT_EQ(st.error().Message(), "stopped");
}

}  // namespace
}  // namespace quillon::base
