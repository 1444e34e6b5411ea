// The JSON Schemas of tool inputs and outputs: built once from the tool
// records, written out for tools/list, and used to check call arguments
// before a tool runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/json.h"

namespace quillon::mcpserver {

class Schema {
 public:
  enum class Type { kObject, kArray, kString, kInteger, kNumber, kBoolean };

  static Schema String(std::string description = "");
  static Schema Integer(std::string description = "");
  static Schema Number(std::string description = "");
  static Schema Boolean(std::string description = "");
  static Schema Array(Schema items, std::string description = "");
  // An object whose keys are free and whose values all follow values.
  static Schema Map(Schema values, std::string description = "");
  // An object with named properties (in this order); unknown keys are
  // allowed unless Closed.
  static Schema Object(std::string description = "");

  // Adds a property; required ones are listed under "required".
  Schema&& Property(std::string key, Schema schema, bool required = false) &&;
  // Refuses keys that are not properties ("additionalProperties": false).
  Schema&& Closed() &&;
  // Bounds of a number or integer ("minimum", "maximum"), both included.
  Schema&& Range(double minimum, double maximum) &&;

  Type type() const { return type_; }
  base::OrderedJson ToJson() const;

  // Why value does not fit, naming the place in it ("url", "headers.Referer");
  // none when it fits.
  std::optional<std::string> Validate(const base::Json& value) const;

 private:
  explicit Schema(Type t, std::string description) : type_(t), description_(std::move(description)) {}
  std::optional<std::string> ValidateAt(const base::Json& value, const std::string& where) const;

  Type type_;
  std::string description_;
  std::vector<std::pair<std::string, Schema>> properties_;
  std::vector<std::string> required_;
  std::shared_ptr<const Schema> items_;   // arrays
  std::shared_ptr<const Schema> values_;  // maps
  bool closed_ = false;
  std::optional<std::pair<double, double>> range_;
};

}  // namespace quillon::mcpserver
