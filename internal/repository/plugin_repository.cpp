/*
 * Stores plugins as rows and turns rows back into records. Look-ups add their own WHERE, ORDER BY
 * or LIMIT to one shared SELECT and pass ReadPlugin to the Query helpers. Whole-record writes
 * share Insert, so a plugin first seen by Update gets the same defaults as a created one. The
 * narrow setters change one column and the update time.
 */
#include "internal/repository/plugin_repository.h"

namespace quillon::repository {

namespace {

using model::PluginEntity;

// Serves both the SELECT and the INSERT, so its order must match the indexes 0 to 14 in ReadPlugin
// and the 15 placeholders and values in Insert.
constexpr const char* kColumns =
    "id, name, description, type, version, author, homepage, bin_name, script_path, config, enabled, match_rules, "
    "advanced_settings, created_date, updated_date";
const std::string kSelect = std::string("SELECT ") + kColumns + " FROM plugins";

// Fields without a column, such as Script and IsDeletable, keep the defaults of a new record.
PluginEntity ReadPlugin(const dbx::Row& row) {
  PluginEntity p;
  p.ID = row.Text(0);
  p.Name = row.Text(1);
  p.Description = row.Text(2);
  p.Type = row.Text(3);
  p.Version = row.Text(4);
  p.Author = row.Text(5);
  p.Homepage = row.Text(6);
  p.BinName = row.Text(7);
  p.ScriptPath = row.Text(8);
  p.Config = row.Text(9);
  p.Enabled = row.Bool(10);
  p.MatchRules = row.Text(11);
  p.AdvancedSettings = row.Text(12);
  p.CreatedDate = row.Time(13);
  p.UpdatedDate = row.Time(14);
  return p;
}

base::Status Insert(dbx::Conn& conn, PluginEntity& p) {
  // The null pointer means no id is generated, even when p.ID is empty.
  FillForInsert(nullptr, p.CreatedDate, p.UpdatedDate);
  // The INSERT names this column, so the table's own default would not replace an empty string.
  if (p.AdvancedSettings.empty()) p.AdvancedSettings = "{}";
  return Changed(
      conn.Exec(std::string("INSERT INTO plugins (") + kColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                {p.ID, p.Name, p.Description, p.Type, p.Version, p.Author, p.Homepage, p.BinName, p.ScriptPath,
                 p.Config, p.Enabled, p.MatchRules, p.AdvancedSettings, p.CreatedDate, p.UpdatedDate}));
}

}  // namespace

base::Status PluginRepository::Create(PluginEntity& plugin) {
  return db_->Handle().With([&](dbx::Conn& conn) { return Insert(conn, plugin); });
}

base::Status PluginRepository::Update(PluginEntity& p) {
  // Set before either branch runs: the caller's value is overwritten, and a fallback Insert stores
  // this time too.
  p.UpdatedDate = model::Timestamp::Now();
  // A zero time becomes NULL, which COALESCE turns into the stored time. The caller's record then
  // stays zero; it is filled in only when Insert runs.
  const std::optional<model::Timestamp> created = CreatedOrKept(p.CreatedDate);
  return UpdateOrInsert(
      db_,
      [&](dbx::Conn& conn) {
        return conn.Exec(
            "UPDATE plugins SET name = ?, description = ?, type = ?, version = ?, author = ?, homepage = ?, "
            "bin_name = ?, script_path = ?, config = ?, enabled = ?, match_rules = ?, advanced_settings = ?, "
            "created_date = COALESCE(?, created_date), updated_date = ? WHERE id = ?",
            {p.Name, p.Description, p.Type, p.Version, p.Author, p.Homepage, p.BinName, p.ScriptPath, p.Config,
             p.Enabled, p.MatchRules, p.AdvancedSettings, created, p.UpdatedDate, p.ID});
      },
      [&](dbx::Conn& conn) { return Insert(conn, p); });
}

base::Status PluginRepository::Delete(const std::string& id) {
  return Changed(db_->Handle().Exec("DELETE FROM plugins WHERE id = ?", {id}));
}

base::Result<std::vector<PluginEntity>> PluginRepository::FindAll() {
  return QueryAll(db_, kSelect + " ORDER BY rowid", {}, ReadPlugin);
}

base::Result<std::vector<PluginEntity>> PluginRepository::FindAllEnabled() {
  return QueryAll(db_, kSelect + " WHERE enabled = 1 ORDER BY rowid", {}, ReadPlugin);
}

base::Result<Page<PluginEntity>> PluginRepository::FindWithPagination(int page_number, int page_size) {
  // Page 2 of size 2 binds LIMIT 2 OFFSET 2, so of three plugins the third comes back, with a
  // Total of 3.
  return QueryPage(db_, "SELECT count(*) FROM plugins", kSelect + " ORDER BY rowid LIMIT ? OFFSET ?", {},
                   PageWindow(page_number, page_size), ReadPlugin);
}

base::Result<PluginEntity> PluginRepository::FindByID(const std::string& id) {
  return QueryFirst(db_, kSelect + " WHERE id = ? ORDER BY id LIMIT 1", {id}, ReadPlugin);
}

base::Result<PluginEntity> PluginRepository::FindByName(const std::string& name) {
  return QueryFirst(db_, kSelect + " WHERE name = ? ORDER BY id LIMIT 1", {name}, ReadPlugin);
}

base::Result<PluginEntity> PluginRepository::FindByType(const std::string& type) {
  // Several plugins can share a type; ordering by id makes the pick independent of storage order.
  return QueryFirst(db_, kSelect + " WHERE type = ? ORDER BY id LIMIT 1", {type}, ReadPlugin);
}

base::Status PluginRepository::UpdateEnabled(const std::string& id, bool enabled) {
  // An id that matches no row still gives Ok.
  return Changed(db_->Handle().Exec("UPDATE plugins SET enabled = ?, updated_date = ? WHERE id = ?",
                                    {enabled, model::Timestamp::Now(), id}));
}

base::Status PluginRepository::UpdateMatchRules(const std::string& id, std::string_view rules) {
  return Changed(db_->Handle().Exec("UPDATE plugins SET match_rules = ?, updated_date = ? WHERE id = ?",
                                    {rules, model::Timestamp::Now(), id}));
}

base::Status PluginRepository::UpdateAdvancedSettings(const std::string& id, std::string_view settings) {
  return Changed(db_->Handle().Exec("UPDATE plugins SET advanced_settings = ?, updated_date = ? WHERE id = ?",
                                    {settings, model::Timestamp::Now(), id}));
}

}  // namespace quillon::repository
