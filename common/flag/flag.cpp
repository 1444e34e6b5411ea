/*
 * Reads command-line flags into typed values and prints their usage text. Each definer creates a
 * Value on the heap, hands it to Define for the flag table and returns a reference to the stored
 * variable. Parse then finds flags by name and calls Set, so results appear through those
 * references. Flags must therefore be defined before Parse runs. Errors in the arguments pass
 * through FlagSet::Fail, which prints the message and the usage before returning the error. The
 * duration parser and formatter work on unsigned magnitudes, so that the most negative 64-bit
 * count can be handled.
 */
#include "common/flag/flag.h"

#include <charconv>
#include <cmath>
#include <ostream>

#include "common/base/format.h"
#include "common/base/strings.h"

namespace quillon::flag {
namespace {

using std::chrono::nanoseconds;

// The v_ member is public so that FlagSet can hand out a reference to it; the other value classes
// do the same.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  base::Status Set(std::string_view text) override {
    v_ = std::string(text);
    return base::Ok();
  }
  std::string String() const override { return v_; }
  std::string TypeName() const override { return "string"; }
  std::string v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  base::Status Set(std::string_view text) override {
    auto b = ParseBool(text);
    // A rejected word leaves v_ as it was.
    if (!b) return base::Fail(b.error());
    v_ = *b;
    return base::Ok();
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  // The empty name keeps a type word out of the usage listing.
  std::string TypeName() const override { return ""; }
  bool v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  base::Status Set(std::string_view text) override {
    std::string_view digits = text;
    // from_chars does not accept a leading plus, so it is removed here.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return base::Fail("value out of range");
    // The end check refuses trailing text such as "12x", and the last condition refuses "+-5",
    // which would otherwise read as -5 once the plus is gone.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        (text.starts_with('+') && digits.starts_with('-'))) {
      return base::Fail("parse error");
    }
    v_ = v;
    return base::Ok();
  }
  std::string String() const override { return std::to_string(v_); }
  std::string TypeName() const override { return "int"; }
  int64_t v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(nanoseconds v) : v_(v) {}
  base::Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return base::Fail(d.error());
    v_ = *d;
    return base::Ok();
  }
  std::string String() const override { return FormatDuration(v_); }
  std::string TypeName() const override { return "duration"; }
  nanoseconds v_;
};

class StringsValue final : public Value {
 public:
  base::Status Set(std::string_view text) override {
    // Appends where the other kinds overwrite, which makes the flag repeatable.
    v_.emplace_back(text);
    return base::Ok();
  }
  std::string String() const override { return base::Join(v_, ", "); }
  std::vector<std::string> v_;
};

// The digits at the front of s as a number; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so x * 10 plus a digit cannot wrap around 64 bits. The limit is
    // 2^63, not 2^63 - 1, because a negative duration may have that magnitude.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  out = x;
  return true;
}

// The digits after a period: their value and 10^count, digits beyond what
// fits dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Further digits are still consumed, so that the unit is found after them, but x and scale
    // stay in step. For "25" they end as 25 and 100.
    if (overflow) continue;
    if (x > ((uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but have different UTF-8 bytes; both are
  // accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  // Zero marks an unknown unit, which the caller must test before dividing by it.
  return 0;
}

// Go's fmtFrac and fmtInt for FormatDuration, writing backwards into buf.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& out) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits arrive from the right, so nothing is written until the first nonzero one, which drops
    // trailing zeros. With prec 9, 1500000000 writes ".5" and leaves 1 in out.
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  out = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write no digit for zero.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

const base::Error& ErrHelp() {
  // Built once on the first call, so every caller gets the same object.
  static const base::Error err = base::Error::Sentinel("flag: help requested");
  return err;
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Fail("parse error");
}

// Adds up number and unit pairs. In "1.5h" the whole part gives 3.6e12 ns and the fraction 5 *
// (3.6e12 / 10) = 1.8e12, together 5.4e12 ns, or an hour and a half.
base::Result<nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return base::Fail("time: invalid duration " + base::Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass as well.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the period are enough: ".5s" and "1.s" are fine, ".s" is not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or period, so a sign in the middle joins it: "1h-30m" fails
    // on the unknown unit "h-".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return base::Fail("time: missing unit in duration " + base::Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) return base::Fail("time: unknown unit " + base::Quote(u) + " in duration " + base::Quote(orig));
    // Dividing the limit first keeps the multiplication below from wrapping.
    if (v > (uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    d += v;
    if (d > (uint64_t{1} << 63)) return invalid();
  }
  // 2^63 has no positive int64_t form to negate, so it maps straight to INT64_MIN.
  if (neg) return nanoseconds(d == (uint64_t{1} << 63) ? INT64_MIN : -int64_t(d));
  if (d > (uint64_t{1} << 63) - 1) return invalid();
  return nanoseconds(int64_t(d));
}

// Fills buf from its end backwards, smallest part first. The longest result, for INT64_MIN, takes
// 25 characters.
std::string FormatDuration(nanoseconds dur) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  // Negating as unsigned is defined even for INT64_MIN.
  uint64_t u = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  bool neg = d < 0;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Keeps a place before the "s" for the letter of the smaller unit; zero returns early because
    // it has none.
    --w;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µs" in UTF-8
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // 1500 ns has prec 3, so this writes ".5" and leaves 1, for "1.5µs".
    w = FmtFrac(buf, w, u, prec, u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, u);
    // 5400 seconds write "0" here, then 90 minutes give "30m" and "1h", for "1h30m0s". Hours are
    // not split into days.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

FlagSet::FlagSet(std::string name, std::ostream* output) : name_(std::move(name)), output_(output) {}
FlagSet::~FlagSet() = default;

void FlagSet::Define(const std::string& name, std::unique_ptr<Value> value, std::string usage, std::string zero,
                     bool quote_default) {
  Flag f;
  // The default's text is taken before any Set can change the value, and before value is moved
  // away.
  f.def = value->String();
  f.value = std::move(value);
  f.usage = std::move(usage);
  f.zero = std::move(zero);
  f.quote_default = quote_default;
  flags_[name] = std::move(f);
}

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  // Moving the unique_ptr leaves the StringValue where it is on the heap, so a reference taken
  // before the move still points at the stored text.
  std::string& ref = v->v_;
  Define(name, std::move(v), std::move(usage), "", true);
  return ref;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool& ref = v->v_;
  Define(name, std::move(v), std::move(usage), "false", false);
  return ref;
}

int64_t& FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t& ref = v->v_;
  Define(name, std::move(v), std::move(usage), "0", false);
  return ref;
}

nanoseconds& FlagSet::Duration(const std::string& name, nanoseconds def, std::string usage) {
  auto v = std::make_unique<DurationValue>(def);
  nanoseconds& ref = v->v_;
  Define(name, std::move(v), std::move(usage), "0s", false);
  return ref;
}

std::vector<std::string>& FlagSet::Strings(const std::string& name, std::string usage) {
  auto v = std::make_unique<StringsValue>();
  std::vector<std::string>& ref = v->v_;
  Define(name, std::move(v), std::move(usage), "", false);
  return ref;
}

void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, std::string usage) {
  // With an empty zero text, the listing shows a default whenever the value's text is not empty.
  Define(name, std::move(value), std::move(usage), "", false);
}

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

bool FlagSet::IsSet(const std::string& name) const { return set_.contains(name); }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the usage is the value's name.
    std::string usage = f.usage;
    std::string type = f.value->TypeName();
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        // For a usage of "write to `file`" the type becomes file and the text "write to file". A
        // lone back quote changes nothing.
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // Four characters are just "  -v", a one-letter switch, whose usage fits on the same line
    // after a tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f.def != f.zero) line += " (default " + (f.quote_default ? base::Quote(f.def) : f.def) + ")";
    out += line + "\n";
  }
  return out;
}

void FlagSet::Usage() const {
  // A custom usage function runs even when there is no output stream.
  if (usage_) {
    usage_();
    return;
  }
  if (!output_) return;
  *output_ << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") << Defaults();
  output_->flush();
}

base::Status FlagSet::Fail(std::string message) const {
  if (output_) *output_ << message << "\n";
  // The message is printed first and moved into the result last, as it is still needed until then.
  Usage();
  return base::Fail(std::move(message));
}

// Handles arguments from left to right and stops at the first error; flags already read keep their
// new values.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps over "--", so it does not show up among the positional arguments.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value that still counts as present.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only after the lookup fails, so a defined "help" or "h" takes precedence. The
      // result bypasses Fail, and no error line is printed before the usage.
      if (name == "help" || name == "h") {
        Usage();
        return base::Fail(ErrHelp());
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Value& v = *it->second.value;
    // A switch does not take the next argument: in "-wait false", "false" becomes the first
    // positional argument.
    if (v.IsBool()) {
      if (has_value) {
        if (auto st = v.Set(value); !st) {
          return Fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": " + st.error().Message());
        }
      } else if (auto st = v.Set("true"); !st) {
        return Fail("invalid boolean flag " + name + ": " + st.error().Message());
      }
    } else {
      // The next argument is taken even if it starts with a dash, so "-count -5" passes -5 as the
      // value.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      if (auto st = v.Set(value); !st) {
        return Fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " + st.error().Message());
      }
    }
    // Recorded only after Set succeeded, even if the value given equals the default.
    set_[name] = true;
  }
  // Reached only on success; after an error args_ stays empty from the clear at the top.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

}  // namespace quillon::flag
