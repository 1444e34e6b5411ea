// Command lines for the flag parser and the client's value rules: the input
// split at NUL bytes into arguments.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "common/flag/flag.h"
#include "internal/cli/cli.h"

QUILLON_FUZZ_TARGET(flag) {
  std::string input(data);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  std::ostringstream out;
  quillon::flag::FlagSet fs("fuzz", &out);
  fs.String("name", "", "a text");
  fs.Bool("wait", false, "a switch");
  fs.Int("count", 0, "a number");
  fs.Duration("timeout", std::chrono::seconds(1), "a duration");
  fs.Strings("set", "repeatable");
  (void)fs.Parse(args);
  for (const auto& a : args) {
    if (auto d = quillon::flag::ParseDuration(a)) (void)quillon::flag::FormatDuration(*d);
    (void)quillon::cli::ParseScalar(a).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)quillon::cli::NormalizeOperation(a);
  }
  (void)quillon::cli::ParseHeaders(args);
  if (!args.empty()) {
    (void)quillon::cli::ParseSettings(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return;
}
