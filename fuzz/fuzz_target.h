// A fuzz target: one entry function per parser of outside input, fed raw
// bytes. The same function runs under libFuzzer (fuzz/main.cpp, built with
// QUILLON_FUZZ) and in the normal test suite, which replays the kept seeds
// and crashing inputs of fuzz/corpus/<name>/ through it.
//
//   QUILLON_FUZZ_TARGET(url) {
//     (void)netx::Parse(std::string(data));
//   }
//
// An entry returns normally for every input; a fault is a crash, a
// sanitizer report or a failed QUILLON_FUZZ_CHECK.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quillon::fuzz {

using Entry = void (*)(std::string_view data);

struct Target {
  const char* name;
  Entry entry;
};

bool Register(const char* name, Entry entry);
const std::vector<Target>& Targets();

}  // namespace quillon::fuzz

#define QUILLON_FUZZ_TARGET(name)                                     \
  static void quillon_fuzz_##name(std::string_view data);             \
  [[maybe_unused]] static const bool quillon_fuzz_registered_##name = \
      ::quillon::fuzz::Register(#name, &quillon_fuzz_##name);         \
  static void quillon_fuzz_##name(std::string_view data)

// An invariant of the target; breaking it is a finding.
#define QUILLON_FUZZ_CHECK(cond)                                                         \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
