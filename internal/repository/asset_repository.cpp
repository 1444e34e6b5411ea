/*
 * Stores Asset values in the table assets and reads them back. Lookups append a WHERE or ORDER BY
 * to one shared SELECT text and hand ReadAsset to QueryFirst or QueryAll, which turns rows into
 * assets. Writes end in Insert, reached from Create or from Save when there is no row to update.
 * The column list, the indexes in ReadAsset and the arguments in Insert follow one order and must
 * change together.
 */
#include "internal/repository/asset_repository.h"

#include "internal/repository/query.h"

namespace quillon::repository {

namespace {

using model::Asset;

// The UPDATE in Save spells out its own column names, so a new column must be added there as well.
constexpr const char* kColumns =
    "id, type, source_type, path, checksum, size, mime_type, display_name, created_by, created_by_run_id, "
    "created_at, updated_at";
const std::string kSelect = std::string("SELECT ") + kColumns + " FROM assets";

Asset ReadAsset(const dbx::Row& row) {
  Asset a;
  a.ID = row.Text(0);
  a.Type = row.Text(1);
  a.SourceType = row.Text(2);
  a.Path = row.Text(3);
  a.Checksum = row.Text(4);
  a.Size = row.Int64(5);
  a.MimeType = row.Text(6);
  a.DisplayName = row.Text(7);
  a.CreatedBy = row.Text(8);
  a.CreatedByRunID = row.Text(9);
  a.CreatedAt = row.Time(10);
  a.UpdatedAt = row.Time(11);
  return a;
}

// Takes the asset by reference because the filled ID and times must reach the caller; filling
// comes before the argument list copies them.
base::Status Insert(dbx::Conn& conn, Asset& a) {
  FillForInsert(&a.ID, a.CreatedAt, a.UpdatedAt);
  return Changed(conn.Exec(std::string("INSERT INTO assets (") + kColumns + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                           {a.ID, a.Type, a.SourceType, a.Path, a.Checksum, a.Size, a.MimeType, a.DisplayName,
                            a.CreatedBy, a.CreatedByRunID, a.CreatedAt, a.UpdatedAt}));
}

}  // namespace

base::Status AssetRepository::Create(Asset& asset) {
  return db_->Handle().With([&](dbx::Conn& conn) { return Insert(conn, asset); });
}

base::Result<Asset> AssetRepository::FindByID(const std::string& id) {
  return QueryFirst(db_, kSelect + " WHERE id = ? LIMIT 1", {id}, ReadAsset);
}

base::Result<Asset> AssetRepository::FindByPath(const std::string& path) {
  return QueryFirst(db_, kSelect + " WHERE path = ? ORDER BY id LIMIT 1", {path}, ReadAsset);
}

base::Result<std::vector<Asset>> AssetRepository::FindAll() {
  return QueryAll(db_, kSelect + " ORDER BY rowid", {}, ReadAsset);
}

base::Result<std::vector<Asset>> AssetRepository::FindByCreatedByRunID(const std::string& run_id) {
  const dbx::Arg args[] = {run_id};
  return QueryAll(db_, kSelect + " WHERE created_by_run_id = ? ORDER BY rowid", args, ReadAsset);
}

base::Status AssetRepository::Save(Asset& a) {
  // Set before the branch, so an asset without an ID is inserted with this time too.
  a.UpdatedAt = model::Timestamp::Now();
  if (a.ID.empty()) return Create(a);
  // An empty optional binds as NULL, and COALESCE(NULL, created_at) then leaves the stored time
  // alone.
  const std::optional<model::Timestamp> created = CreatedOrKept(a.CreatedAt);
  return UpdateOrInsert(
      db_,
      [&](dbx::Conn& conn) {
        return conn.Exec(
            "UPDATE assets SET type = ?, source_type = ?, path = ?, checksum = ?, size = ?, mime_type = ?, "
            "display_name = ?, created_by = ?, created_by_run_id = ?, created_at = COALESCE(?, created_at), "
            "updated_at = ? WHERE id = ?",
            {a.Type, a.SourceType, a.Path, a.Checksum, a.Size, a.MimeType, a.DisplayName, a.CreatedBy, a.CreatedByRunID,
             created, a.UpdatedAt, a.ID});
      },
      [&](dbx::Conn& conn) { return Insert(conn, a); });
}

}  // namespace quillon::repository
