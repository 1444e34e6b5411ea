/*
 * Stores Conversion records in the table conversions and reads them back, whole pages included.
 * One column list serves the SELECT and the INSERT, so ReadConversion's indexes 0 to 7 and
 * Insert's eight arguments depend on its order. Create and Update both end in Insert when the
 * record is new, and Update otherwise rewrites the row in place.
 */
#include "internal/repository/conversion_repository.h"

namespace quillon::repository {

namespace {

using model::Conversion;

constexpr const char* kColumns = "id, name, path, output_format, quality, output_path, created_date, updated_date";
const std::string kSelect = std::string("SELECT ") + kColumns + " FROM conversions";

Conversion ReadConversion(const dbx::Row& row) {
  Conversion c;
  c.ID = row.Text(0);
  c.Name = row.Text(1);
  c.Path = row.Text(2);
  c.OutputFormat = row.Text(3);
  c.Quality = row.Text(4);
  c.OutputPath = row.Text(5);
  c.CreatedDate = row.Time(6);
  c.UpdatedDate = row.Time(7);
  return c;
}

base::Status Insert(dbx::Conn& conn, Conversion& c) {
  FillForInsert(&c.ID, c.CreatedDate, c.UpdatedDate);
  return Changed(
      conn.Exec(std::string("INSERT INTO conversions (") + kColumns + ") VALUES (?,?,?,?,?,?,?,?)",
                {c.ID, c.Name, c.Path, c.OutputFormat, c.Quality, c.OutputPath, c.CreatedDate, c.UpdatedDate}));
}

}  // namespace

base::Result<Page<Conversion>> ConversionRepository::FindWithPagination(const model::ConversionPagination& p) {
  // Neither statement has a filter, so the argument list is empty; the window supplies the values
  // for LIMIT and OFFSET.
  return QueryPage(db_, "SELECT count(*) FROM conversions", kSelect + " ORDER BY " + kNewestFirst + " LIMIT ? OFFSET ?",
                   {}, PageWindow(p.Page, p.PageSize), ReadConversion);
}

base::Status ConversionRepository::Create(Conversion& conversion) {
  return db_->Handle().With([&](dbx::Conn& conn) { return Insert(conn, conversion); });
}

base::Result<Conversion> ConversionRepository::FindByID(const std::string& id) {
  return QueryFirst(db_, kSelect + " WHERE id = ? LIMIT 1", {id}, ReadConversion);
}

// The record is changed in place: the caller sees the new UpdatedDate, and the ID as well when an
// empty one sends it to Create.
base::Status ConversionRepository::Update(Conversion& c) {
  c.UpdatedDate = model::Timestamp::Now();
  if (c.ID.empty()) return Create(c);
  // Without a value here the UPDATE binds NULL, and COALESCE falls back to the created_date
  // already in the row.
  const std::optional<model::Timestamp> created = CreatedOrKept(c.CreatedDate);
  return UpdateOrInsert(
      db_,
      [&](dbx::Conn& conn) {
        return conn.Exec(
            "UPDATE conversions SET name = ?, path = ?, output_format = ?, quality = ?, output_path = ?, "
            "created_date = COALESCE(?, created_date), updated_date = ? WHERE id = ?",
            {c.Name, c.Path, c.OutputFormat, c.Quality, c.OutputPath, created, c.UpdatedDate, c.ID});
      },
      [&](dbx::Conn& conn) { return Insert(conn, c); });
}

base::Status ConversionRepository::Delete(const std::string& id) {
  return Changed(db_->Handle().Exec("DELETE FROM conversions WHERE id = ?", {id}));
}

}  // namespace quillon::repository
