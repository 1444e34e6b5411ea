// The command-line client `quillon`: global flags, a command, its own flags
// and positional arguments, run against the engine's automation API.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/json.h"

namespace quillon::cli {

// What the program knows about its standard error.
struct Terminal {
  bool is_terminal = false;  // a live progress line is drawn there
  int columns = 80;          // its width, for the live line
};

// The exit status of a command cut short by an interrupt (128 + SIGINT, as
// shells report it): a waited job goes on, so the run neither failed nor
// succeeded.
inline constexpr int kExitInterrupted = 130;

// Runs one command line (without the program name) and returns the exit
// status: 0 success or help, 1 a failed command, 2 a usage error of the
// program itself, kExitInterrupted when ctx ended (an interrupt) first.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::string_view version,
        const base::ContextPtr& ctx, Terminal term = {});

// The help text (without its final line feed).
std::string RootUsage();

// --header values as a name-to-value object; later names replace earlier.
base::Result<base::Json> ParseHeaders(const std::vector<std::string>& values);
// --settings (a JSON object or blank) with each --set key=value applied
// over it in order.
base::Result<base::Json> ParseSettings(std::string_view settings_json, const std::vector<std::string>& sets);
// A boolean word, a 64-bit integer, a finite number, or the text itself.
base::Json ParseScalar(std::string_view value);
// Blanks removed, lower case, "-" as "_".
std::string NormalizeOperation(std::string_view op);

}  // namespace quillon::cli
