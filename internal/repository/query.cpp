#include "internal/repository/query.h"

namespace quillon::repository {

Window PageWindow(int page, int page_size) {
  const int64_t skip = static_cast<int64_t>(page_size) * (static_cast<int64_t>(page) - 1);
  return Window{page_size < 0 ? -1 : page_size, skip > 0 ? skip : 0};
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace quillon::repository
