// Replays every kept input of fuzz/corpus/<target>/ (the seeds and each
// input that once crashed a target) through the target's entry, so a
// finding stays fixed in the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fuzz/fuzz_target.h"

namespace quillon::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(QUILLON_SOURCE_DIR) / "fuzz" / "corpus";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, EveryTargetHasSeeds) {
  ASSERT_FALSE(Targets().empty());
  for (const Target& t : Targets()) {
    fs::path dir = kCorpus / t.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_FALSE(fs::is_empty(dir)) << dir;
  }
}

TEST(FuzzCorpus, KeptInputsRunCleanly) {
  for (const Target& t : Targets()) {
    fs::path dir = kCorpus / t.name;
    if (!fs::is_directory(dir)) continue;
    std::set<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.insert(e.path());
    }
    for (const fs::path& f : files) {
      SCOPED_TRACE(f.string());
      t.entry(ReadFile(f));
    }
  }
}

}  // namespace
}  // namespace quillon::fuzz
