/*
 * Prepares values the repositories put into their SQL: page windows, placeholder lists and
 * defaults for ids and times.
 */
#include "internal/repository/query.h"

#include "internal/pkg/idgen/idgen.h"

namespace quillon::repository {

Window PageWindow(int page, int page_size) {
  // Widened before multiplying, so the product cannot overflow int. Page 3 of size 3 skips 6; page
  // 0 of size 2 gives -2, which becomes 0.
  const int64_t skip = static_cast<int64_t>(page_size) * (static_cast<int64_t>(page) - 1);
  return Window{page_size < 0 ? -1 : page_size, skip > 0 ? skip : 0};
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

void FillForInsert(std::string* id, dbx::Timestamp& created, dbx::Timestamp& updated) {
  if (id != nullptr && id->empty()) *id = idgen::Generate();
  if (created.IsZero() || updated.IsZero()) {
    // One clock reading serves both times.
    const dbx::Timestamp now = dbx::Timestamp::Now();
    if (created.IsZero()) created = now;
    if (updated.IsZero()) updated = now;
  }
}

std::optional<dbx::Timestamp> CreatedOrKept(const dbx::Timestamp& created) {
  if (created.IsZero()) return std::nullopt;
  return created;
}

}  // namespace quillon::repository
