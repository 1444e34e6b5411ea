// Command-line flags the way Go's flag package reads them, shared by the
// programs of the project.
//
//   flag::FlagSet fs("download", &std::cerr);
//   std::string& name = fs.String("name", "", "output file name");
//   bool& wait = fs.Bool("wait", false, "wait until the job finishes");
//   auto& timeout = fs.Duration("timeout", {}, "maximum wait time (for example 30m)");
//   auto& headers = fs.Strings("header", "request header (repeatable)");
//   if (auto st = fs.Parse(args); !st) { if (base::Is(st.error(), flag::ErrHelp())) ...; }
//   fs.Args();  // the positional arguments
//
// Syntax: "-name" and "--name" are the same flag; a value follows as the
// next argument or after "=" ("-name=value"); a switch (Bool) takes no
// value, or "=true"/"=false" and the other words ParseBool reads. Parsing
// stops at the first argument that is not a flag ("-" alone is one) and
// after "--", which is consumed. -h and -help, unless defined, ask for the
// usage text. On an error the set writes the error and the usage text to
// its output, then returns the error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::flag {

// "flag: help requested": -h or -help was given and not defined.
const base::Error& ErrHelp();

// Go's strconv.ParseBool words: 1 t T TRUE true True, 0 f F FALSE false False.
base::Result<bool> ParseBool(std::string_view s);
// Numbers with units, signed, such as "300ms", "-1.5h" or "2h45m"; units
// ns, us (or µs), ms, s, m, h. "0" needs no unit.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The Go form of a duration: "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A flag's value: what Set stores, and its text for the usage listing.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A switch: given alone it means Set("true").
  virtual bool IsBool() const { return false; }
  // The word after the flag name in the usage listing ("string",
  // "duration"); empty for switches.
  virtual std::string TypeName() const { return "value"; }
};

class FlagSet {
 public:
  // output receives errors and the usage text; nullptr discards them.
  explicit FlagSet(std::string name, std::ostream* output = nullptr);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the storage the parsed value lands in, valid as long as
  // the set. Defining a name twice replaces the first definition.
  std::string& String(const std::string& name, std::string def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);
  int64_t& Int(const std::string& name, int64_t def, std::string usage);
  std::chrono::nanoseconds& Duration(const std::string& name, std::chrono::nanoseconds def, std::string usage);
  // A repeatable flag: each occurrence appends its value; listed as the
  // values joined by ", ".
  std::vector<std::string>& Strings(const std::string& name, std::string usage);
  // Any other kind of value.
  void Var(std::unique_ptr<Value> value, const std::string& name, std::string usage);

  // Replaces the usage text written on -h and after errors (default:
  // "Usage of <name>:" and Defaults()).
  void SetUsage(std::function<void()> usage);
  std::ostream* Output() const { return output_; }

  // Parses the arguments (without the program or command name).
  base::Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // One entry per flag, sorted by name: "  -name type", then the usage on
  // the next line indented by a tab, and " (default ...)" when the default
  // is not the zero value.
  std::string Defaults() const;
  // Writes the usage text to the output.
  void Usage() const;

 private:
  struct Flag {
    std::unique_ptr<Value> value;
    std::string usage;
    std::string def;   // the value's text when defined
    std::string zero;  // the text of an unset value of its kind
    bool quote_default = false;
  };
  void Define(const std::string& name, std::unique_ptr<Value> value, std::string usage, std::string zero,
              bool quote_default);
  base::Status Fail(std::string message) const;

  std::string name_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> args_;
};

}  // namespace quillon::flag
