/*
 * Keeps the process-wide list of fuzz targets: Register appends to it, Targets reads it.
 */
#include "fuzz/fuzz_target.h"

namespace quillon::fuzz {
namespace {

std::vector<Target>& Table() {
  // Built on first use, so a Register call during static initialization finds it constructed.
  static std::vector<Target> targets;
  return targets;
}

}  // namespace

bool Register(const char* name, Entry entry) {
  Table().push_back({name, entry});
  return true;
}

const std::vector<Target>& Targets() { return Table(); }

}  // namespace quillon::fuzz
