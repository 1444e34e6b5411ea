// libFuzzer's entry: each fuzz program links exactly one target.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& targets = quillon::fuzz::Targets();
  if (targets.size() != 1) __builtin_trap();
  targets.front().entry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
