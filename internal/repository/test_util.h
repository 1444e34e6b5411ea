// Small helpers for the repository tests: a temporary database and direct
// SQL reads of what was stored.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/dbx/test_support.h"
#include "internal/repository/db.h"

namespace quillon::repository::testing {

using dbx::testing::ChildGuard;
using dbx::testing::TempDir;

// Every row of a query, each as its columns' text joined with "|" (NULL
// as "NULL").
inline std::vector<std::string> Rows(dbx::Database& db, const std::string& sql,
                                     std::initializer_list<dbx::Arg> args = {}) {
  std::vector<std::string> rows;
  auto st = db.Query(sql, args, [&](const dbx::Row& row) {
    std::string line;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      if (i > 0) line += "|";
      line += row.IsNull(i) ? "NULL" : row.Text(i);
    }
    rows.push_back(line);
    return base::Ok();
  });
  EXPECT_TRUE(st) << sql << ": " << st.error().Message();
  return rows;
}

// A lookup that failed because nothing matched (not for another reason).
template <class T>
bool IsNotFound(const base::Result<T>& r) {
  return !r && base::Is(r.error(), ErrRecordNotFound());
}

inline std::string One(dbx::Database& db, const std::string& sql, std::initializer_list<dbx::Arg> args = {}) {
  auto rows = Rows(db, sql, args);
  return rows.empty() ? "<no row>" : rows.front();
}

inline std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = NewDB(path);
  if (!db) {
    ADD_FAILURE() << "NewDB(" << path << "): " << db.error().Message();
    return nullptr;
  }
  return std::move(*db);
}

// Runs SQL text directly on a file, outside the repositories (to lay out
// older databases).
inline void RawExec(const std::string& file, const std::string& sql) {
  auto db = dbx::Database::Open(file, {});
  ASSERT_TRUE(db) << db.error().Message();
  auto st = (*db)->With([&](dbx::Conn& c) { return c.ExecScript(sql); });
  ASSERT_TRUE(st) << sql << ": " << st.error().Message();
}

}  // namespace quillon::repository::testing
