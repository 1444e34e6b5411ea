// The tables of the engine's database and the steps that bring an existing
// file up to date.
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/dbx/database.h"

namespace quillon::repository {

struct ColumnDef {
  const char* name;
  const char* type;
  const char* default_sql = nullptr;  // SQL literal, e.g. '{}'
};

struct IndexDef {
  std::string name;
  // The indexed terms as SQL: a column name, or expressions with their
  // order ("julianday(created_date) DESC, id DESC").
  std::string terms;
  // A partial index's condition as SQL; empty for the whole table.
  std::string where = {};
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;  // the first is the text primary key "id"
  std::vector<IndexDef> indexes;
};

// The five tables in the order start-up brings them up to date.
const std::vector<TableDef>& Tables();

// Creates missing tables, adds missing columns and indexes; existing
// columns and rows stay as they are.
base::Status MigrateSchema(dbx::Database& db);

// Drops the former media module's tables when present, after backing the
// database up once to File() + ".pre-media-module-removal.bak".
base::Status RetireMediaModuleTables(dbx::Database& db);

// Renames legacy plugin types in "download_tasks" and "plugins"; failures
// are ignored.
void RewriteLegacyTypes(dbx::Database& db);

}  // namespace quillon::repository
