#include "common/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace quillon::base
