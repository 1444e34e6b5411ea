// Entry of every test program: exposes the source and build trees to the
// tests (and to the programs they start) before running them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QUILLON_SOURCE_DIR", QUILLON_SOURCE_DIR, 0);
  setenv("QUILLON_BUILD_DIR", QUILLON_BUILD_DIR, 0);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
