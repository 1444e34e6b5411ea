#include "internal/pkg/capture/command_runner.h"

#include <unistd.h>

extern char** environ;

namespace quillon::capture {

std::string RunningOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

procx::RunResult RunCommand(std::chrono::milliseconds timeout, const std::string& name,
                            const std::vector<std::string>& args) {
  return procx::RunCommand(timeout, name, args);
}

CommandRunner RunnerWithEnv(std::vector<std::string> env) {
  return [env = std::move(env)](std::chrono::milliseconds timeout, const std::string& name,
                                const std::vector<std::string>& args) {
    std::vector<std::string> full;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      std::string key = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& extra : env) {
        if (extra.substr(0, extra.find('=')) == key) replaced = true;
      }
      if (!replaced) full.push_back(std::move(entry));
    }
    full.insert(full.end(), env.begin(), env.end());
    return procx::RunCommand(timeout, procx::Command{name, args, {}, std::move(full)});
  };
}

}  // namespace quillon::capture
