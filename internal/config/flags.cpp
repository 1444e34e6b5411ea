/*
 * Turns an argument list into option values and leftover arguments, and renders the matching help
 * text. ParseFlags walks the list once, with an index that also skips the values it consumes, and
 * leaves at the first failure or help request. Usage works from the same kind of specs.
 */
#include "internal/config/flags.h"

#include <algorithm>

namespace quillon::config {

FlagParse ParseFlags(std::span<const FlagSpec> specs, const std::vector<std::string>& args) {
  FlagParse out;
  auto fail = [&](std::string message) {
    out.result = FlagParse::Result::kError;
    out.error = std::move(message);
    return out;
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      i++;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    bool known = std::any_of(specs.begin(), specs.end(), [&](const FlagSpec& s) { return s.name == name; });
    if (!known) {
      // Reached only for undeclared names, so a spec named h or help would take a value like the
      // rest.
      if (name == "h" || name == "help") {
        out.result = FlagParse::Result::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The next argument is taken whatever it looks like: -port -mode gives port the value "-mode".
    // Stepping i here keeps the loop from reading that value as an option.
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    out.values[name] = value;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string Usage(const std::string& program, std::span<const FlagSpec> specs) {
  std::vector<const FlagSpec*> sorted;
  for (const FlagSpec& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string text = "Usage of " + program + ":\n";
  for (const FlagSpec* s : sorted) text += "  -" + s->name + " string\n    \t" + s->help + "\n";
  return text;
}

}  // namespace quillon::config
