/*
 * Builds schema trees, writes them out as JSON Schema and checks values against them. The
 * factories make a node, and the chained setters refine it before it is used. ToJson and
 * ValidateAt then walk the same tree, so a rule added to one has to be added to the other or the
 * published schema and the check drift apart. ValidateAt carries the path down as text and stops
 * at the first mismatch, which it returns as a readable sentence.
 */
#include "internal/mcpserver/schema.h"

#include <cmath>

#include "common/base/format.h"

namespace quillon::mcpserver {
namespace {

std::string_view TypeName(Schema::Type t) {
  switch (t) {
    case Schema::Type::kObject:
      return "object";
    case Schema::Type::kArray:
      return "array";
    case Schema::Type::kString:
      return "string";
    case Schema::Type::kInteger:
      return "integer";
    case Schema::Type::kNumber:
      return "number";
    case Schema::Type::kBoolean:
      return "boolean";
  }
  return "";
}

// A number with no fractional part counts as an integer, as JSON Schema says.
bool IsInteger(const base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // Infinity equals its own floor, so it has to be excluded first. 5.0 passes and 5.5 does not.
  return std::isfinite(d) && std::floor(d) == d;
}

bool Fits(Schema::Type t, const base::Json& v) {
  switch (t) {
    case Schema::Type::kObject:
      return v.is_object();
    case Schema::Type::kArray:
      return v.is_array();
    case Schema::Type::kString:
      return v.is_string();
    case Schema::Type::kInteger:
      return IsInteger(v);
    case Schema::Type::kNumber:
      return v.is_number();
    case Schema::Type::kBoolean:
      return v.is_boolean();
  }
  return false;
}

std::string Join(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

// An empty path means the top-level value, which has no key to quote and is called arguments.
std::string Place(const std::string& where) { return where.empty() ? "arguments" : "\"" + where + "\""; }

}  // namespace

Schema Schema::String(std::string d) { return Schema(Type::kString, std::move(d)); }
Schema Schema::Integer(std::string d) { return Schema(Type::kInteger, std::move(d)); }
Schema Schema::Number(std::string d) { return Schema(Type::kNumber, std::move(d)); }
Schema Schema::Boolean(std::string d) { return Schema(Type::kBoolean, std::move(d)); }
Schema Schema::Object(std::string d) { return Schema(Type::kObject, std::move(d)); }

Schema Schema::Array(Schema items, std::string d) {
  Schema s(Type::kArray, std::move(d));
  // Copies of a schema share this nested one through the pointer; it is const, so no copy can
  // change it for the others.
  s.items_ = std::make_shared<const Schema>(std::move(items));
  return s;
}

Schema Schema::Map(Schema values, std::string d) {
  Schema s(Type::kObject, std::move(d));
  s.values_ = std::make_shared<const Schema>(std::move(values));
  return s;
}

Schema&& Schema::Property(std::string key, Schema schema, bool required) && {
  // The key is copied here before the next line moves it away; swapping the two would record an
  // emptied name as required.
  if (required) required_.push_back(key);
  properties_.emplace_back(std::move(key), std::move(schema));
  return std::move(*this);
}

Schema&& Schema::Closed() && {
  closed_ = true;
  return std::move(*this);
}

// Meant for number and integer schemas, because ValidateAt reads the value as a double whenever a
// range is set.
Schema&& Schema::Range(double minimum, double maximum) && {
  range_ = {minimum, maximum};
  return std::move(*this);
}

base::OrderedJson Schema::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = TypeName(type_);
  if (!description_.empty()) j["description"] = description_;
  if (range_) {
    // Bounds are stored as doubles; for an integer schema they are written as whole numbers, 1
    // rather than 1.0, and a fraction in the bound is cut off.
    auto bound = [this](double v) {
      return type_ == Type::kInteger ? base::OrderedJson(static_cast<int64_t>(v)) : base::OrderedJson(v);
    };
    j["minimum"] = bound(range_->first);
    j["maximum"] = bound(range_->second);
  }
  if (type_ == Type::kArray && items_) j["items"] = items_->ToJson();
  if (type_ == Type::kObject) {
    // For a map the value schema takes the additionalProperties slot, so named properties,
    // required keys and closed_ are not written. ValidateAt likewise returns before looking at
    // them.
    if (values_) {
      j["additionalProperties"] = values_->ToJson();
    } else {
      base::OrderedJson props = base::OrderedJson::object();
      for (const auto& [key, schema] : properties_) props[key] = schema.ToJson();
      j["properties"] = std::move(props);
      if (!required_.empty()) j["required"] = required_;
      if (closed_) j["additionalProperties"] = false;
    }
  }
  return j;
}

std::optional<std::string> Schema::Validate(const base::Json& value) const { return ValidateAt(value, ""); }

std::optional<std::string> Schema::ValidateAt(const base::Json& value, const std::string& where) const {
  // The type check comes first because everything below reads the value as that type. Null fits
  // none of the types, so a property sent as null is refused even when it is optional.
  if (!Fits(type_, value)) {
    return Place(where) + " must be " +
           (type_ == Type::kInteger || type_ == Type::kArray || type_ == Type::kObject ? "an " : "a ") +
           std::string(TypeName(type_));
  }
  if (range_ && (value.get<double>() < range_->first || value.get<double>() > range_->second)) {
    auto text = [this](double v) {
      return type_ == Type::kInteger ? std::to_string(static_cast<int64_t>(v)) : base::FormatFloat(v);
    };
    return Place(where) + " must be between " + text(range_->first) + " and " + text(range_->second);
  }
  if (type_ == Type::kArray && items_) {
    for (size_t i = 0; i < value.size(); ++i) {
      // An index is added without a dot: the third item of "urls" is reported as "urls[2]".
      if (auto err = items_->ValidateAt(value[i], where + "[" + std::to_string(i) + "]")) return err;
    }
  }
  if (type_ != Type::kObject) return std::nullopt;
  if (values_) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (auto err = values_->ValidateAt(it.value(), Join(where, it.key()))) return err;
    }
    return std::nullopt;
  }
  // Missing keys are looked for before any property value is checked, so a missing required key is
  // reported ahead of a wrong type elsewhere.
  for (const auto& key : required_) {
    if (!value.contains(key)) return Place(Join(where, key)) + " is required";
  }
  for (const auto& [key, schema] : properties_) {
    auto it = value.find(key);
    // Required keys are known to be present by now, so an absent one is optional and is skipped.
    if (it == value.end()) continue;
    if (auto err = schema.ValidateAt(*it, Join(where, key))) return err;
  }
  if (closed_) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (const auto& p : properties_) known = known || p.first == it.key();
      if (!known) return Place(Join(where, it.key())) + " is not a known argument";
    }
  }
  return std::nullopt;
}

}  // namespace quillon::mcpserver
