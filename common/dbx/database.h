// A SQLite database handle shared by every thread of a process: one
// connection, used by one thread at a time, with a cache of prepared
// statements. Every value reaches SQL through bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "common/dbx/timestamp.h"

struct sqlite3_stmt;

namespace quillon::dbx {

// The busy timeout of every connection: how long a statement waits for
// another process's lock before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

// Read-only connections of the engine's database beside its one writer.
inline constexpr size_t kReaders = 4;

// One bound parameter. Text given as a view or an lvalue string is bound
// without a copy and must outlive the call it is passed to; temporaries
// (an rvalue string, a timestamp's text) are owned by the Arg.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(bool b) : value_(static_cast<int64_t>(b ? 1 : 0)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Arg(I i) : value_(static_cast<int64_t>(i)) {}
  Arg(double d) : value_(d) {}
  Arg(const char* s) : value_(std::string_view(s ? s : "")) {}
  Arg(std::string_view s) : value_(s) {}
  Arg(const std::string& s) : value_(std::string_view(s)) {}
  Arg(std::string&& s) : value_(std::move(s)) {}
  // A timestamp is bound as its stored text.
  Arg(const Timestamp& t) : value_(t.Format()) {}
  // An absent timestamp is SQL NULL.
  Arg(const std::optional<Timestamp>& t) {
    if (t) value_ = t->Format();
  }

  using Value = std::variant<std::monostate, int64_t, double, std::string_view, std::string>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

// The current row of a query. Valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  // Non-zero numbers are true.
  bool Bool(int col) const;
  // NULL reads as the empty text.
  std::string Text(int col) const;
  // Stored text in the layouts of Timestamp::Parse, or an integer taken as
  // Unix seconds; anything else (NULL included) is the zero time.
  Timestamp Time(int col) const;
  // Like Time, but NULL is absent.
  std::optional<Timestamp> OptionalTime(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFunc = std::function<base::Status(const Row&)>;
using Args = std::span<const Arg>;

// Statements on the connection. Reached only through Database::With or
// Database::Transaction, which hold the connection for the caller.
class Conn {
 public:
  // Runs one statement; returns the number of rows it changed.
  base::Result<int64_t> Exec(std::string_view sql, Args args = {});
  base::Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args) {
    return Exec(sql, Args(args.begin(), args.size()));
  }
  // Runs one query and calls each for every row; an error from each stops
  // the query and is returned.
  base::Status Query(std::string_view sql, Args args, const RowFunc& each);
  base::Status Query(std::string_view sql, std::initializer_list<Arg> args, const RowFunc& each) {
    return Query(sql, Args(args.begin(), args.size()), each);
  }
  // Runs SQL text of one or more statements without parameters, without
  // caching it (schema changes).
  base::Status ExecScript(const std::string& sql);

  struct Impl;  // the connection and its statement cache (database.cpp)

 private:
  friend class Database;
  explicit Conn(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

class Database {
 public:
  struct Options {
    bool read_only = false;
  };
  // Opens file as it is (no path rule, no directories made).
  static base::Result<std::unique_ptr<Database>> Open(const std::string& file, Options options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& File() const { return file_; }

  // Runs fn with the connection held exclusively for its whole run, so
  // several statements see no other thread's statements in between.
  template <class F>
  auto With(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    std::lock_guard lock(mu_);
    return fn(conn_);
  }

  // Runs fn on one of a few read-only connections, so that queries run
  // beside each other and beside the writer; write-ahead logging gives each
  // statement the last committed state. Without readers (a read-only
  // handle, or a file whose readers cannot be opened) fn runs as With would.
  template <class F>
  auto Read(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    Conn::Impl* reader = AcquireReader();
    if (reader == nullptr) return With(std::forward<F>(fn));
    struct Release {
      Database* db;
      Conn::Impl* reader;
      ~Release() { db->ReleaseReader(reader); }
    } release{this, reader};
    Conn conn(reader);
    return fn(conn);
  }
  // Lets Read use read-only connections (OpenDB turns this on once the file
  // is in write-ahead mode, where readers never block the writer).
  void EnableReaders(size_t max_readers);

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT with the connection held; an
  // error from fn (or from COMMIT) rolls everything back and is returned.
  base::Status Transaction(const std::function<base::Status(Conn&)>& fn);

  base::Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return With([&](Conn& c) { return c.Exec(sql, args); });
  }
  base::Status Query(std::string_view sql, std::initializer_list<Arg> args, const RowFunc& each) {
    return With([&](Conn& c) { return c.Query(sql, args, each); });
  }

 private:
  Database(std::string file, std::unique_ptr<Conn::Impl> impl);
  // An idle reader (opened when there are fewer than the maximum), or null
  // when readers are off; waits while every reader is busy.
  Conn::Impl* AcquireReader() EXCLUDES(readers_mu_);
  void ReleaseReader(Conn::Impl* reader) EXCLUDES(readers_mu_);

  std::string file_;
  std::unique_ptr<Conn::Impl> impl_;
  std::mutex mu_;
  Conn conn_;

  base::Mutex readers_mu_;
  base::CondVar reader_free_;
  size_t max_readers_ GUARDED_BY(readers_mu_) = 0;
  // Readers opened, those being opened, and the idle ones.
  std::vector<std::unique_ptr<Conn::Impl>> readers_ GUARDED_BY(readers_mu_);
  size_t opening_ GUARDED_BY(readers_mu_) = 0;
  std::vector<Conn::Impl*> idle_readers_ GUARDED_BY(readers_mu_);
};

// The engine's read-write opener: resolves path by the path rule (a path
// naming a file gets its directory made, mode 0755; any other path is made
// as a directory holding "data.db"), opens or creates the file, and runs
// "PRAGMA journal_mode=WAL;" then "PRAGMA busy_timeout=5000;".
base::Result<std::unique_ptr<Database>> OpenDB(const std::string& path);

// The read-only opener for other programs reading the engine's database:
// the same path rule and directories; the file must exist and be a
// database. Sets the 5000 ms busy timeout.
base::Result<std::unique_ptr<Database>> OpenReadOnlyDB(const std::string& path);

}  // namespace quillon::dbx
