#include "common/dbx/database.h"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "common/dbx/path.h"

namespace quillon::dbx {

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Prepared statements are kept per SQL text. The engine's statements are a
// small fixed set (plus IN lists of a few sizes), so the cache stays small;
// past kMaxCached entries the idle ones are dropped.
constexpr size_t kMaxCached = 128;

base::Error SqliteError(sqlite3* db) { return base::Error::New(sqlite3_errmsg(db)); }

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

}  // namespace

// The connection is opened and closed through SQLiteCpp. Statements use the
// C API directly: the packaged SQLiteCpp hides the raw statement, and
// binding text without copying and reading columns in place need it.
struct Conn::Impl {
  struct Cached {
    StmtPtr stmt;
    bool in_use = false;
  };

  explicit Impl(SQLite::Database db) : db(std::move(db)) {}
  ~Impl() { cache.clear(); }  // statements are finalised before the connection closes

  sqlite3* handle() const { return db.getHandle(); }

  SQLite::Database db;
  std::unordered_map<std::string, Cached, StringHash, std::equal_to<>> cache;
};

namespace {

base::Result<StmtPtr> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(SqliteError(db));
  }
  if (stmt == nullptr) return base::Fail("empty statement");
  return StmtPtr(stmt);
}

// A statement borrowed from the cache for one call, reset and unbound on
// release. A statement already busy further up the stack (a query whose
// row callback runs the same SQL) is prepared afresh instead.
class Borrowed {
 public:
  static base::Result<Borrowed> Get(Conn::Impl& impl, std::string_view sql) {
    auto it = impl.cache.find(sql);
    if (it != impl.cache.end() && !it->second.in_use) return Borrowed(&it->second, nullptr);
    auto stmt = Prepare(impl.handle(), sql);
    if (!stmt) return base::Fail(stmt.error());
    if (it != impl.cache.end()) return Borrowed(nullptr, std::move(*stmt));
    if (impl.cache.size() >= kMaxCached) std::erase_if(impl.cache, [](const auto& kv) { return !kv.second.in_use; });
    auto& entry = impl.cache.emplace(std::string(sql), Conn::Impl::Cached{std::move(*stmt), false}).first->second;
    return Borrowed(&entry, nullptr);
  }
  Borrowed(Borrowed&& other) noexcept
      : entry_(std::exchange(other.entry_, nullptr)),
        own_(std::move(other.own_)),
        raw_(std::exchange(other.raw_, nullptr)) {}
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (raw_ == nullptr) return;
    sqlite3_reset(raw_);
    sqlite3_clear_bindings(raw_);
    if (entry_) entry_->in_use = false;
  }

  sqlite3_stmt* get() const { return raw_; }

 private:
  Borrowed(Conn::Impl::Cached* entry, StmtPtr own) : entry_(entry), own_(std::move(own)) {
    if (entry_) {
      entry_->in_use = true;
      raw_ = entry_->stmt.get();
    } else {
      raw_ = own_.get();
    }
  }
  Conn::Impl::Cached* entry_ = nullptr;
  StmtPtr own_;
  sqlite3_stmt* raw_ = nullptr;
};

base::Status Bind(sqlite3* db, sqlite3_stmt* stmt, Args args) {
  int index = 1;
  for (const Arg& arg : args) {
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, index, v);
          } else {
            // The text stays alive until the statement is reset at the end
            // of the call. An empty text must not be bound from a null
            // pointer, which SQLite would store as NULL.
            const std::string_view s(v);
            return sqlite3_bind_text64(stmt, index, s.empty() ? "" : s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        arg.value());
    if (rc != SQLITE_OK) return base::Fail(SqliteError(db));
    ++index;
  }
  return base::Ok();
}

}  // namespace

base::Result<int64_t> Conn::Exec(std::string_view sql, Args args) {
  auto stmt = Borrowed::Get(*impl_, sql);
  if (!stmt) return base::Fail(stmt.error());
  if (auto st = Bind(impl_->handle(), stmt->get(), args); !st) return base::Fail(st.error());
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(SqliteError(impl_->handle()));
  return static_cast<int64_t>(sqlite3_changes64(impl_->handle()));
}

base::Status Conn::Query(std::string_view sql, Args args, const RowFunc& each) {
  auto stmt = Borrowed::Get(*impl_, sql);
  if (!stmt) return base::Fail(stmt.error());
  if (auto st = Bind(impl_->handle(), stmt->get(), args); !st) return st;
  const Row row(stmt->get());
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    if (auto st = each(row); !st) return st;
  }
  if (rc != SQLITE_DONE) return base::Fail(SqliteError(impl_->handle()));
  return base::Ok();
}

base::Status Conn::ExecScript(const std::string& sql) {
  try {
    impl_->db.exec(sql);
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Row::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Double(int col) const { return sqlite3_column_double(stmt_, col); }
bool Row::Bool(int col) const { return sqlite3_column_double(stmt_, col) != 0; }

std::string Row::Text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Timestamp Row::Time(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return Timestamp::FromUnix(sqlite3_column_int64(stmt_, col));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      return Timestamp::ParseOrZero(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))));
    }
    default:
      return Timestamp();
  }
}

std::optional<Timestamp> Row::OptionalTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Time(col);
}

Database::Database(std::string file, std::unique_ptr<Conn::Impl> impl)
    : file_(std::move(file)), impl_(std::move(impl)), conn_(impl_.get()) {}

Database::~Database() {
  base::MutexLock lock(readers_mu_);
  idle_readers_.clear();
  readers_.clear();
}

void Database::EnableReaders(size_t max_readers) {
  base::MutexLock lock(readers_mu_);
  max_readers_ = max_readers;
}

Conn::Impl* Database::AcquireReader() {
  base::MutexLock lock(readers_mu_);
  while (true) {
    if (max_readers_ == 0) return nullptr;
    if (!idle_readers_.empty()) {
      Conn::Impl* reader = idle_readers_.back();
      idle_readers_.pop_back();
      return reader;
    }
    if (readers_.size() + opening_ < max_readers_) break;
    reader_free_.Wait(lock);
  }
  ++opening_;
  lock.Unlock();
  std::unique_ptr<Conn::Impl> opened;
  try {
    // Each reader is used by one thread at a time, as the writer is.
    opened = std::make_unique<Conn::Impl>(
        SQLite::Database(file_, SQLite::OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs));
  } catch (const std::exception&) {
    opened.reset();
  }
  lock.Lock();
  --opening_;
  if (!opened) {
    // The writer serves reads from now on.
    max_readers_ = 0;
    lock.Unlock();
    reader_free_.NotifyAll();
    return nullptr;
  }
  Conn::Impl* reader = opened.get();
  readers_.push_back(std::move(opened));
  return reader;
}

void Database::ReleaseReader(Conn::Impl* reader) {
  {
    base::MutexLock lock(readers_mu_);
    idle_readers_.push_back(reader);
  }
  reader_free_.NotifyOne();
}

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& file, Options options) {
  // One connection serves the whole process and is used under mu_ only, so
  // SQLite's own per-connection mutex is not needed.
  const int flags =
      (options.read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  try {
    auto impl = std::make_unique<Conn::Impl>(SQLite::Database(file, flags, kBusyTimeoutMs));
    return std::unique_ptr<Database>(new Database(file, std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Status Database::Transaction(const std::function<base::Status(Conn&)>& fn) {
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at the start, so a transaction never
  // fails half-way because another process began writing first.
  if (auto st = conn_.Exec("BEGIN IMMEDIATE"); !st) return base::Fail(st.error());
  base::Status result = fn(conn_);
  if (result) {
    if (auto st = conn_.Exec("COMMIT"); !st) result = base::Fail(st.error());
  }
  if (!result && sqlite3_get_autocommit(impl_->db.getHandle()) == 0) {
    // The caller gets the error that ended the transaction; a failed
    // rollback leaves nothing committed either.
    (void)conn_.Exec("ROLLBACK");
  }
  return result;
}

namespace {

base::Result<std::string> PrepareLocation(const std::string& path) {
  const std::string file = ResolveFile(path);
  if (auto st = MakeDirs(ParentDir(file), 0755); !st) return base::Fail(st.error());
  return file;
}

}  // namespace

base::Result<std::unique_ptr<Database>> OpenDB(const std::string& path) {
  auto file = PrepareLocation(path);
  if (!file) return base::Fail(file.error());
  auto db = Database::Open(*file, {});
  if (!db) return base::Fail(base::Wrap(db.error(), "open database " + *file));
  for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA busy_timeout=5000;"}) {
    auto st = (*db)->With([&](Conn& c) { return c.ExecScript(pragma); });
    if (!st) return base::Fail(base::Wrap(st.error(), "open database " + *file));
  }
  (*db)->EnableReaders(kReaders);
  return db;
}

base::Result<std::unique_ptr<Database>> OpenReadOnlyDB(const std::string& path) {
  auto file = PrepareLocation(path);
  if (!file) return base::Fail(file.error());
  auto db = Database::Open(*file, {.read_only = true});
  if (!db) return base::Fail(base::Wrap(db.error(), "open database " + *file));
  // Opening is lazy; reading the schema makes a file that is not a
  // database fail here rather than at the first query.
  auto st = (*db)->With([&](Conn& c) -> base::Status {
    if (auto s = c.ExecScript("PRAGMA busy_timeout=5000;"); !s) return s;
    return c.Query("SELECT count(*) FROM sqlite_master", {}, [](const Row&) { return base::Ok(); });
  });
  if (!st) return base::Fail(base::Wrap(st.error(), "open database " + *file));
  return db;
}

}  // namespace quillon::dbx
