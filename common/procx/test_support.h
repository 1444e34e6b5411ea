// For tests: the processes a test may have left behind.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::procx::testing {

// "<pid>: <command line>" of every live process but this one whose command
// line mentions text (a program started on a test's URL or folder). A
// zombie has no command line any more, so it never counts.
inline std::vector<std::string> ProcessesMentioning(std::string_view text) {
  namespace fs = std::filesystem;
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

}  // namespace quillon::procx::testing
