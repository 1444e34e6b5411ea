#include "player/cmd/server/options.h"

#include <array>

namespace quillon::player {
namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  std::string Options::*field;
};

// Sorted by name: the usage text lists them in this order.
const std::array<OptionSpec, 2> kOptions = {{
    {"db-path", "Path to engine's SQLite database (read-only, for download history)", &Options::db_path},
    {"video-root", "Local folder path containing video files", &Options::video_root},
}};

ParsedOptions UsageError(std::string message) {
  ParsedOptions out;
  out.kind = ParsedOptions::Kind::kUsageError;
  out.message = std::move(message);
  return out;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first operand ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return UsageError("bad flag syntax: " + std::string(arg));

    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.kind = ParsedOptions::Kind::kHelp;
      return out;
    }
    const OptionSpec* known = nullptr;
    for (const OptionSpec& o : kOptions) {
      if (o.name == name) known = &o;
    }
    if (known == nullptr) return UsageError("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i + 1 >= args.size()) return UsageError("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    out.options.*(known->field) = std::string(value);
  }
  return out;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& o : kOptions) {
    text += "  -" + std::string(o.name) + " string\n    \t" + std::string(o.help) + "\n";
  }
  return text;
}

}  // namespace quillon::player
