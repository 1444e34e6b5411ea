// The player's command line: "-video-root", "-db-path", "-allowed-origins"
// and "-allowed-hosts", written with one
// dash or two, "-name value" or "-name=value"; "-h" asks for the usage text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::player {

struct Options {
  std::string video_root;
  std::string db_path;
  // Comma-separated lists; empty when not given (ALLOWED_ORIGINS and
  // ALLOWED_HOSTS in the environment then apply).
  std::string allowed_origins;
  std::string allowed_hosts;
};

struct ParsedOptions {
  enum class Kind { kRun, kHelp, kUsageError };
  Kind kind = Kind::kRun;
  Options options;
  // For kUsageError: the line printed before the usage text.
  std::string message;
};

// args without the program name. Parsing stops at "--" or at the first
// argument that is not an option.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// "Usage of <program>:" and every option with its help text.
std::string UsageText(std::string_view program);

}  // namespace quillon::player
