// Pieces shared by the repositories' SQL.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/dbx/database.h"
#include "internal/repository/db.h"

namespace quillon::repository {

// One page of records and the number of all matching records.
template <class T>
struct Page {
  int64_t Total = 0;
  std::vector<T> Items;
};

// LIMIT and OFFSET for a page: pageSize rows after pageSize * (page - 1);
// a negative size means no limit, a skip of 0 or less skips nothing.
struct Window {
  int64_t limit;
  int64_t offset;
};
Window PageWindow(int page, int page_size);

// "?,?,?" for n parameters.
std::string Placeholders(size_t n);

// Newest first by creation time. The stored text carries the local zone's
// offset of the moment it was written, so after a daylight-saving change or
// a move to another zone the text alone no longer sorts by time; julianday()
// reads the offset. The text and then the id break ties finer than its
// precision.
inline constexpr const char* kNewestFirst = "julianday(created_date) DESC, created_date DESC, id DESC";
// The same order turned round.
inline constexpr const char* kOldestFirst = "julianday(created_date) ASC, created_date ASC, id ASC";

// Ids are updated in chunks of this many parameters, well below SQLite's
// limit on bound parameters per statement.
inline constexpr size_t kIdChunk = 500;

// Every row of a query, each made into a record by read(row).
template <class Read>
auto QueryAll(dbx::Conn& conn, const std::string& sql, dbx::Args args, Read read)
    -> base::Result<std::vector<decltype(read(std::declval<const dbx::Row&>()))>> {
  std::vector<decltype(read(std::declval<const dbx::Row&>()))> out;
  auto st = conn.Query(sql, args, [&](const dbx::Row& row) {
    out.push_back(read(row));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Look-ups through DB run on the database's readers (see dbx::Database::Read).
template <class Read>
auto QueryAll(DB* db, const std::string& sql, dbx::Args args, Read read) {
  return db->Handle().Read([&](dbx::Conn& conn) { return QueryAll(conn, sql, args, read); });
}

// The first row of a query as a record, or the error ErrRecordNotFound.
template <class Read>
auto QueryFirst(dbx::Conn& conn, const std::string& sql, std::initializer_list<dbx::Arg> args, Read read)
    -> base::Result<decltype(read(std::declval<const dbx::Row&>()))> {
  using T = decltype(read(std::declval<const dbx::Row&>()));
  std::optional<T> out;
  auto st = conn.Query(sql, args, [&](const dbx::Row& row) -> base::Status {
    if (!out) out = read(row);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (!out) return base::Fail(ErrRecordNotFound());
  return std::move(*out);
}

template <class Read>
auto QueryFirst(DB* db, const std::string& sql, std::initializer_list<dbx::Arg> args, Read read) {
  return db->Handle().Read([&](dbx::Conn& conn) { return QueryFirst(conn, sql, args, read); });
}

template <class T, class Read>
base::Result<Page<T>> ReadPage(dbx::Conn& conn, const std::string& count_sql, const std::string& page_sql,
                               std::vector<dbx::Arg> args, Window window, Read read) {
  Page<T> page;
  auto st = conn.Query(count_sql, args, [&](const dbx::Row& row) {
    page.Total = row.Int64(0);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  args.emplace_back(window.limit);
  args.emplace_back(window.offset);
  auto items = QueryAll(conn, page_sql, args, read);
  if (!items) return base::Fail(items.error());
  page.Items = std::move(*items);
  return page;
}

// One page of records: count_sql gives the total, page_sql (ending in
// "LIMIT ? OFFSET ?") the rows; args are the filter's parameters of both.
// Both run in one read transaction on a reader, so they see the same rows.
template <class Read>
auto QueryPage(DB* db, const std::string& count_sql, const std::string& page_sql, std::vector<dbx::Arg> args,
               Window window, Read read) -> base::Result<Page<decltype(read(std::declval<const dbx::Row&>()))>> {
  using T = decltype(read(std::declval<const dbx::Row&>()));
  return db->Handle().Read([&](dbx::Conn& conn) -> base::Result<Page<T>> {
    if (auto begin = conn.Exec("BEGIN"); !begin) return base::Fail(begin.error());
    auto page = ReadPage<T>(conn, count_sql, page_sql, args, window, read);
    // Ends the read; nothing was written, so a failed end loses nothing.
    (void)conn.Exec("COMMIT");
    return page;
  });
}

// What every insert fills in: an empty id (when the record's id is to be
// generated) and empty creation and update times.
void FillForInsert(std::string* id, dbx::Timestamp& created, dbx::Timestamp& updated);

// The creation time a whole-record update writes: NULL, which keeps the
// stored time, when the record's is zero.
std::optional<dbx::Timestamp> CreatedOrKept(const dbx::Timestamp& created);

// An Exec result as a status: the number of changed rows is dropped.
inline base::Status Changed(const base::Result<int64_t>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Writes a whole record: update runs first and, when it changed no row,
// insert. Both run under one hold of the connection.
template <class Update, class Insert>
base::Status UpdateOrInsert(DB* db, Update update, Insert insert) {
  return db->Handle().With([&](dbx::Conn& conn) -> base::Status {
    base::Result<int64_t> changed = update(conn);
    if (!changed) return base::Fail(changed.error());
    if (*changed > 0) return base::Ok();
    return insert(conn);
  });
}

}  // namespace quillon::repository
