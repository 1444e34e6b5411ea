#include "internal/model/task_name.h"

namespace quillon::model {

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

}  // namespace quillon::model
