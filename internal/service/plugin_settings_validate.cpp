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

const OrderedJson* NumberField(const OrderedJson& def, const char* key) {
  auto it = def.find(key);
  return it != def.end() && it->is_number() ? &*it : nullptr;
}

base::Status ValidateOne(const std::string& name, const OrderedJson& def, const OrderedJson& value) {
  auto type_it = def.find("type");
  if (type_it == def.end() || !type_it->is_string()) return base::Ok();
  const std::string type = type_it->get<std::string>();
  const bool textual = type == "string" || type == "file" || type == "enum";
  if (textual && !value.is_string()) return base::Fail(base::Sprintf("parameter %s must be a string", name));
  if (type == "number" && !value.is_number()) return base::Fail(base::Sprintf("parameter %s must be a number", name));
  if (type == "boolean" && !value.is_boolean()) {
    return base::Fail(base::Sprintf("parameter %s must be a boolean", name));
  }
  if (IsTrue(def, "required") && (value.is_null() || (value.is_string() && value.get<std::string>().empty()))) {
    return base::Fail(base::Sprintf("parameter %s is required", name));
  }
  if (type == "number") {
    double v = value.get<double>();
    if (const OrderedJson* min = NumberField(def, "min"); min && v < min->get<double>()) {
      return base::Fail(base::Sprintf("parameter %s must be >= %s", name, base::FormatFloat(min->get<double>())));
    }
    if (const OrderedJson* max = NumberField(def, "max"); max && v > max->get<double>()) {
      return base::Fail(base::Sprintf("parameter %s must be <= %s", name, base::FormatFloat(max->get<double>())));
    }
  }
  if (type == "string" || type == "file") {
    auto pattern_it = def.find("pattern");
    if (pattern_it != def.end() && pattern_it->is_string() && !pattern_it->get<std::string>().empty()) {
      const std::string pattern = pattern_it->get<std::string>();
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(pattern, opts);
      if (!re.ok()) {
        logger::Warn(
            "Invalid regex pattern in schema",
            {logger::String("param", name), logger::String("pattern", pattern), logger::String("error", re.error())});
      } else if (!RE2::PartialMatch(value.get<std::string>(), re)) {
        return base::Fail(base::Sprintf("parameter %s does not match required pattern", name));
      }
    }
  }
  return base::Ok();
}

}  // namespace

base::Status ValidateSettings(const OrderedJson& schema, const OrderedJson& settings) {
  auto args = schema.find("args");
  if (args == schema.end() || !args->is_object() || !settings.is_object()) return base::Ok();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    auto def = args->find(it.key());
    if (def == args->end()) {
      logger::Warn("Unknown parameter in settings", {logger::String("param", it.key())});
      continue;
    }
    if (!def->is_object()) continue;
    if (auto st = ValidateOne(it.key(), *def, *it); !st) return st;
  }
  return base::Ok();
}

}  // namespace quillon::service
