// An ordered list of HTTP header fields; names are matched without letter
// case. Response headers are stored under their canonical names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::httpx {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every field of name with one field (name in canonical form).
  void Set(std::string_view name, std::string_view value);
  // Appends a field (name in canonical form).
  void Add(std::string_view name, std::string_view value);
  // Appends a field exactly as given (the server uses it for request heads).
  void AddRaw(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace quillon::httpx
