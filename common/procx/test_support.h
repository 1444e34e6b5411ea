// For tests: the processes a test may have left behind.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <exception>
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
    // A process that ends while its line is read fails the read with ESRCH,
    // which the stream reports by throwing: it is not running any more.
    std::string cmdline;
    try {
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

}  // namespace quillon::procx::testing
