#include "internal/repository/schema.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "common/base/strings.h"
#include "internal/repository/query.h"

namespace quillon::repository {

namespace {

constexpr const char* kBackupSuffix = ".pre-media-module-removal.bak";
constexpr const char* kRetiredTables[] = {"video_processing_installs", "video_processing_runs"};

// Identifiers here are the constants of this file, never outside input.
std::string Quoted(std::string_view identifier) {
  std::string out = "\"";
  out += base::ReplaceAll(identifier, "\"", "\"\"");
  out += '"';
  return out;
}

std::string ColumnSql(const ColumnDef& c) {
  std::string sql = Quoted(c.name) + " " + c.type;
  if (c.default_sql != nullptr) sql += std::string(" DEFAULT ") + c.default_sql;
  return sql;
}

base::Result<bool> TableExists(dbx::Conn& conn, std::string_view name) {
  bool found = false;
  auto st = conn.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}, [&](const dbx::Row&) {
    found = true;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return found;
}

base::Status MigrateTable(dbx::Conn& conn, const TableDef& table) {
  auto exists = TableExists(conn, table.name);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) {
    std::string sql = "CREATE TABLE " + Quoted(table.name) + " (";
    for (const ColumnDef& c : table.columns) sql += ColumnSql(c) + ",";
    sql += "PRIMARY KEY (" + Quoted(table.columns.front().name) + "))";
    if (auto st = conn.ExecScript(sql); !st) return st;
  } else {
    std::set<std::string> present;
    auto st = conn.Query("SELECT name FROM pragma_table_info(?)", {table.name}, [&](const dbx::Row& row) {
      present.insert(row.Text(0));
      return base::Ok();
    });
    if (!st) return st;
    for (const ColumnDef& c : table.columns) {
      if (present.contains(c.name)) continue;
      if (auto add = conn.ExecScript("ALTER TABLE " + Quoted(table.name) + " ADD COLUMN " + ColumnSql(c)); !add) {
        return add;
      }
    }
  }
  for (const IndexDef& index : table.indexes) {
    std::string sql =
        "CREATE INDEX IF NOT EXISTS " + Quoted(index.name) + " ON " + Quoted(table.name) + "(" + index.terms + ")";
    if (!index.where.empty()) sql += " WHERE " + index.where;
    if (auto st = conn.ExecScript(sql); !st) return st;
  }
  return base::Ok();
}

}  // namespace

const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> tables = {
      {"download_tasks",
       {{"id", "text"},
        {"name", "text"},
        {"type", "text"},
        {"url", "text"},
        {"folder", "text"},
        {"headers", "text"},
        {"is_live", "numeric"},
        {"status", "text"},
        {"file_path", "text"},
        {"log", "text"},
        {"archived_at", "datetime"},
        {"created_date", "datetime"},
        {"updated_date", "datetime"},
        // Why the last run failed, as the failure event said it; empty
        // while the task has not failed since it last started.
        {"error", "text"},
        // The format chosen for a video page; empty for the plugin's own.
        {"format", "text"},
        // The folder the task's last run wrote into, where a resume finds
        // its partial download.
        {"run_dir", "text"}},
       // The task list's pages in their order, status included for the
       // filters: a page is read by stepping along this index instead of
       // sorting every live task on each request.
       {{"idx_download_tasks_live_newest", std::string(kNewestFirst) + ", status", "archived_at IS NULL"},
        // Creation looks for an active task with the same URL and for a
        // live task with the same name; without these every look-up read
        // the whole table, so a batch cost grew with the square of it.
        {"idx_download_tasks_live_url", "url, status", "archived_at IS NULL"},
        {"idx_download_tasks_live_name", "name", "archived_at IS NULL"}}},
      {"conversions",
       {{"id", "text"},
        {"name", "text"},
        {"path", "text"},
        {"output_format", "text"},
        {"quality", "text"},
        {"output_path", "text"},
        {"created_date", "datetime"},
        {"updated_date", "datetime"}},
       {}},
      {"plugins",
       {{"id", "text"},
        {"name", "text"},
        {"description", "text"},
        {"type", "text"},
        {"version", "text"},
        {"author", "text"},
        {"homepage", "text"},
        {"bin_name", "text"},
        {"script_path", "text"},
        {"config", "text"},
        {"enabled", "numeric"},
        {"match_rules", "text"},
        {"advanced_settings", "text", "'{}'"},
        {"created_date", "datetime"},
        {"updated_date", "datetime"}},
       {}},
      {"favorites",
       {{"id", "text"},
        {"title", "text"},
        {"url", "text"},
        {"icon", "text"},
        {"created_date", "datetime"},
        {"updated_date", "datetime"}},
       {}},
      {"assets",
       {{"id", "text"},
        {"type", "text"},
        {"source_type", "text"},
        {"path", "text"},
        {"checksum", "text"},
        {"size", "integer"},
        {"mime_type", "text"},
        {"display_name", "text"},
        {"created_by", "text"},
        {"created_by_run_id", "text"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"}},
       {{"idx_assets_source_type", "source_type"},
        {"idx_assets_path", "path"},
        {"idx_assets_created_by_run_id", "created_by_run_id"}}},
  };
  return tables;
}

base::Status MigrateSchema(dbx::Database& db) {
  for (const TableDef& table : Tables()) {
    // Each table in a transaction of its own: a failure leaves no table
    // half made.
    auto st = db.Transaction([&](dbx::Conn& conn) { return MigrateTable(conn, table); });
    if (!st) return base::Fail(base::Wrap(st.error(), std::string("migrate table ") + table.name));
  }
  return base::Ok();
}

base::Status RetireMediaModuleTables(dbx::Database& db) {
  std::vector<const char*> present;
  for (const char* name : kRetiredTables) {
    auto exists = db.With([&](dbx::Conn& conn) { return TableExists(conn, name); });
    if (!exists) return base::Fail(exists.error());
    if (*exists) present.push_back(name);
  }
  if (present.empty()) return base::Ok();

  const std::string backup = db.File() + kBackupSuffix;
  struct stat st {};
  if (::stat(backup.c_str(), &st) != 0) {
    if (const int err = errno; err != ENOENT) {
      return base::Fail(base::Wrap(base::ErrnoError("stat " + backup, err), "inspect local database backup"));
    }
    // VACUUM INTO takes the file name as SQL text: the path is written as
    // a string literal with every single quote doubled, which is SQLite's
    // complete escaping for such literals.
    const std::string sql = "VACUUM INTO '" + base::ReplaceAll(backup, "'", "''") + "'";
    auto vacuum = db.With([&](dbx::Conn& conn) { return conn.ExecScript(sql); });
    if (!vacuum)
      return base::Fail(base::Wrap(vacuum.error(), "back up local database before retiring media module tables"));
  }
  return db.Transaction([&](dbx::Conn& conn) -> base::Status {
    for (const char* name : present) {
      if (auto drop = conn.ExecScript("DROP TABLE " + Quoted(name)); !drop) {
        return base::Fail(base::Wrap(drop.error(), std::string("drop retired local table ") + name));
      }
    }
    return base::Ok();
  });
}

void RewriteLegacyTypes(dbx::Database& db) {
  static constexpr std::pair<const char*, const char*> kRenames[] = {
      {"m3u8", "n_m3u8dl-re"}, {"direct", "aria2"}, {"bilibili", "bbdown"}};
  for (const char* table : {"download_tasks", "plugins"}) {
    const std::string sql = "UPDATE " + Quoted(table) + " SET type = ? WHERE type = ?";
    // A rename that fails leaves the old name, which the next start tries again.
    for (const auto& [from, to] : kRenames) (void)db.Exec(sql, {to, from});
  }
}

}  // namespace quillon::repository
