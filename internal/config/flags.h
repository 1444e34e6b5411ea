// Command-line options in the usual single-dash form: -name value,
// -name=value, with a double dash accepted too. Parsing stops at the first
// argument that is not an option, or after "--".
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

namespace quillon::config {

struct FlagSpec {
  std::string name;
  std::string help;
};

struct FlagParse {
  enum class Result { kOk, kHelp, kError };
  Result result = Result::kOk;
  std::string error;                         // for kError
  std::map<std::string, std::string> values;  // options given, by name
  std::vector<std::string> rest;              // arguments after the options
};

// Every option takes a string value. -h and -help ask for the usage text.
FlagParse ParseFlags(std::span<const FlagSpec> specs, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, sorted by name.
std::string Usage(const std::string& program, std::span<const FlagSpec> specs);

}  // namespace quillon::config
