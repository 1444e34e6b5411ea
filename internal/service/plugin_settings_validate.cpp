// The checks a submitted set of plugin settings must pass before it is
// stored: the kind of each value, required values, number bounds and text
// patterns, as the package's argument definitions declare them.
#include <re2/re2.h>

#include "common/base/format.h"
#include "common/base/json.h"
#include "internal/logger/logger.h"
#include "internal/service/plugin_service.h"

namespace quillon::service {
namespace {

using base::OrderedJson;

bool IsTrue(const OrderedJson& def, const char* key) {
  auto it = def.find(key);
  return it != def.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into def and lasts no longer than def does. Null means the bound is absent or
// not a number, and the callers then leave that bound out.
const OrderedJson* NumberField(const OrderedJson& def, const char* key) {
  auto it = def.find(key);
  return it != def.end() && it->is_number() ? &*it : nullptr;
}

// The reason a value is refused, or empty when it passes.
std::string ProblemOf(const std::string& name, const OrderedJson& def, const OrderedJson& value) {
  // A definition whose type is missing or not a string is not checked at all: its value passes.
  auto type_it = def.find("type");
  if (type_it == def.end() || !type_it->is_string()) return "";
  const std::string type = type_it->get<std::string>();
  const bool textual = type == "string" || type == "file" || type == "enum";
  // The kind is settled first because the get calls further down rely on it: the bounds read a
  // number, the pattern a string.
  if (textual && !value.is_string()) return "must be a string";
  if (type == "number" && !value.is_number()) return "must be a number";
  if (type == "boolean" && !value.is_boolean()) return "must be a boolean";
  // Null was already refused above for the known types, so here it matters for other types; for
  // textual ones the empty string counts as missing.
  if (IsTrue(def, "required") && (value.is_null() || (value.is_string() && value.get<std::string>().empty()))) {
    return "is required";
  }
  if (type == "number") {
    double v = value.get<double>();
    const OrderedJson* min = NumberField(def, "min");
    const OrderedJson* max = NumberField(def, "max");
    // Both bounds are themselves allowed: with min 1 and max 10, the values 1 and 10 pass and 0 is
    // refused.
    if (min && v < min->get<double>()) return "must be >= " + base::FormatFloat(min->get<double>());
    if (max && v > max->get<double>()) return "must be <= " + base::FormatFloat(max->get<double>());
  }
  if (type == "string" || type == "file") {
    auto pattern_it = def.find("pattern");
    if (pattern_it != def.end() && pattern_it->is_string() && !pattern_it->get<std::string>().empty()) {
      const std::string pattern = pattern_it->get<std::string>();
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(pattern, opts);
      // A pattern RE2 cannot compile is logged and the value passes, so a broken schema does not
      // block saving.
      if (!re.ok()) {
        logger::Warn(
            "Invalid regex pattern in schema",
            {logger::String("param", name), logger::String("pattern", pattern), logger::String("error", re.error())});
      } else if (!RE2::PartialMatch(value.get<std::string>(), re)) {
        // The pattern may match anywhere in the value: [0-9]+ accepts "ab12". A schema that means
        // the whole value has to anchor with ^ and $.
        return "does not match required pattern";
      }
    }
  }
  return "";
}

// The words a user reads beside the field: a number's whole range when it
// has one.
std::string UserReason(const OrderedJson& def, const OrderedJson& value, const std::string& problem) {
  const OrderedJson* min = NumberField(def, "min");
  const OrderedJson* max = NumberField(def, "max");
  // The prefixes must stay as ProblemOf writes them. With bounds 1 and 10, "must be >= 1" becomes
  // "must be between 1 and 10".
  if (value.is_number() && min && max && (problem.starts_with("must be >=") || problem.starts_with("must be <="))) {
    return "must be between " + base::FormatFloat(min->get<double>()) + " and " + base::FormatFloat(max->get<double>());
  }
  if (problem == "does not match required pattern") {
    // Used without a check against end: ProblemOf gives this problem only after finding a pattern
    // that is a string.
    auto pattern_it = def.find("pattern");
    return "must match " + pattern_it->get<std::string>();
  }
  return problem;
}

}  // namespace

// Stops at the first refused value, in the order of settings. A schema without an args object
// passes everything. out may be null and is written only on a refusal.
base::Status ValidateSettings(const OrderedJson& schema, const OrderedJson& settings, SettingProblem* out) {
  auto args = schema.find("args");
  if (args == schema.end() || !args->is_object() || !settings.is_object()) return base::Ok();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    auto def = args->find(it.key());
    if (def == args->end()) {
      logger::Warn("Unknown parameter in settings", {logger::String("param", it.key())});
      continue;
    }
    if (!def->is_object()) continue;
    std::string problem = ProblemOf(it.key(), *def, *it);
    if (problem.empty()) continue;
    if (out) *out = SettingProblem{it.key(), UserReason(*def, *it, problem)};
    return base::Fail(base::Sprintf("parameter %s %s", it.key(), problem));
  }
  return base::Ok();
}

}  // namespace quillon::service
