/*
 * Maps favourites to rows and back: reads go through QueryAll with ReadFavorite, writes through
 * Exec with Changed, which drops the row count, so deleting an unknown id succeeds.
 */
#include "internal/repository/favorite_repository.h"

#include "internal/repository/query.h"

namespace quillon::repository {

namespace {

// The indexes follow the SELECT list in FindAll; change both together.
model::Favorite ReadFavorite(const dbx::Row& row) {
  model::Favorite f;
  f.ID = row.Text(0);
  f.Title = row.Text(1);
  f.URL = row.Text(2);
  f.Icon = row.Text(3);
  f.CreatedDate = row.Time(4);
  f.UpdatedDate = row.Time(5);
  return f;
}

}  // namespace

base::Result<std::vector<model::Favorite>> FavoriteRepository::FindAll() {
  return QueryAll(db_, "SELECT id, title, url, icon, created_date, updated_date FROM favorites ORDER BY rowid", {},
                  ReadFavorite);
}

base::Status FavoriteRepository::Create(model::Favorite& f) {
  // Writes into the caller's record, which then matches the stored row.
  FillForInsert(&f.ID, f.CreatedDate, f.UpdatedDate);
  return Changed(db_->Handle().Exec(
      "INSERT INTO favorites (id, title, url, icon, created_date, updated_date) VALUES (?,?,?,?,?,?)",
      {f.ID, f.Title, f.URL, f.Icon, f.CreatedDate, f.UpdatedDate}));
}

base::Status FavoriteRepository::Delete(const std::string& id) {
  return Changed(db_->Handle().Exec("DELETE FROM favorites WHERE id = ?", {id}));
}

}  // namespace quillon::repository
