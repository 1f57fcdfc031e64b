#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "project/data_dir.h"
#include "store/root_dir.h"

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over SQLite's C API. Every failure becomes an `Index` error carrying SQLite's
// own message and its extended result code (`OpError::sqlite_code`), from which callers tell
// constraint failures and damage from the rest; a write refused for want of permission names what
// cannot be written instead.
namespace corvane::index::sqlite {

class Connection;
struct ConnectionState;

// One varint of SQLite's formats (its records, and the numbers FTS5 stores): big-endian groups of
// seven bits, a ninth byte taken whole. Reads it from `bytes` at `at`, which moves past it; false
// when it runs past the end.
inline bool read_varint(std::string_view bytes, std::size_t& at, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return false;
    const auto b = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) {
      out = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7fU);
    if ((b & 0x80U) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// The way out appended to SQLite's text for an index file that cannot be used at all: " (the index
// file {} is damaged; move it aside, ...)".
std::string move_aside_text(std::string_view file);

// An `Fs` error on the folder of a database, saying that it cannot be written and why it must be.
using ::corvane::read_only_folder;

// An `Fs` error on a file of a database, saying that it cannot be written and why it must be.
OpError read_only_file(const std::filesystem::path& file);

// Whether this process may not write `path`, judged as an open for writing would be: by the
// effective user and its capabilities. A missing file is not refused.
bool cannot_write(const std::filesystem::path& path);
// The same for the entry `name` of the open folder, or the folder itself for an empty name.
bool cannot_write(const store::RootDir& folder, std::string_view name);

// What keeps SQLite from writing the database at `db_path`, as `read_only_folder` or
// `read_only_file`: its folder, or else the first of the database and its -wal and -shm files
// that cannot be written; nothing when none of them says so.
std::optional<OpError> unwritable(const std::filesystem::path& db_path);
// The same for the database `name` in the open folder.
std::optional<OpError> unwritable(const store::RootDir& folder, std::string_view name);

// An `Index` error with SQLite's message for the connection's most recent failure.
OpError index_error(sqlite3* db);

// `error`, of the same kind, with the way out of a value of the wrong type or range in a row the
// index derives from the project files appended to its message: " (row {row} of table {table};
// the MCP tool index.rebuild, through `corvane-cli serve`, builds these rows again from the
// project files)". An empty `row` names no row (" (a row of table {table}; ...)").
OpError derived_row_error(const OpError& error, std::string_view table, std::string_view row);

// A SQL NULL for binding.
struct Null {};

// Bytes bound as a BLOB (not as text).
struct Blob {
  std::string_view bytes;
};

// One prepared statement. Text and blobs are bound without copying: bound values must stay alive
// until the statement is stepped, which `execute` guarantees by taking the values as arguments of
// the call that also steps; after `bind_all` the caller keeps them alive.
class Statement {
 public:
  Statement() = default;
  Statement(ConnectionState* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the arguments to ?1, ?2 ... in order, runs the statement to completion and resets it.
  template <class... Args>
  [[nodiscard]] Status execute(const Args&... args) {
    if (auto s = bind_all(args...); !s) return s;
    return run_to_end();
  }

  // Binds the arguments (they must outlive the stepping), ready for `step`.
  template <class... Args>
  [[nodiscard]] Status bind_all(const Args&... args) {
    if (auto s = rewind(); !s) return s;
    int idx = 0;
    Status st;
    ((st ? (st = bind(++idx, args), void()) : void()), ...);
    return st;
  }

  // Binds one value to ?idx (it must outlive the stepping); `rewind` first when reusing.
  template <class T>
  [[nodiscard]] Status bind_at(int idx, const T& v) {
    return bind(idx, v);
  }

  // Steps once: true when a row is ready, false at the end. The statement is reset at the end.
  [[nodiscard]] Result<bool> step();

  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  // The column as text, valid until the next step or reset.
  std::string_view column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  // A BLOB (or NULL) column read strictly: absent for NULL, an error for other storage classes.
  [[nodiscard]] Result<std::optional<std::string>> column_strict_optional_blob(int col) const;
  // An integer column read strictly: NULL or any other storage class is an error.
  [[nodiscard]] Result<std::int64_t> column_strict_int64(int col) const;
  // A text column read strictly: NULL or any other storage class is an error.
  [[nodiscard]] Result<std::string> column_strict_text(int col) const;
  // The text of the first of `cols` that holds text, to name the row in a message; empty when
  // none does. Meant for the path of a refusal, so that rows read without fault pay nothing.
  std::string row_key(std::initializer_list<int> cols) const;

  // Resets the statement and clears its bindings.
  [[nodiscard]] Status rewind();

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Status run_to_end();
  Status bind(int idx, std::int64_t v);
  Status bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Status bind(int idx, std::uint32_t v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Status bind(int idx, bool v) { return bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  Status bind(int idx, double v);
  Status bind(int idx, std::string_view v);
  Status bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Status bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Status bind(int idx, Null);
  Status bind(int idx, Blob v);
  template <class T>
  Status bind(int idx, const std::optional<T>& v) {
    if (!v) return bind(idx, Null{});
    return bind(idx, *v);
  }
  Status check(int rc) const;

  ConnectionState* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from the connection's cache; goes back, reset, when released.
class CachedStatement {
 public:
  CachedStatement(ConnectionState* conn, std::string sql, Statement stmt)
      : conn_(conn), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        sql_(std::move(other.sql_)),
        stmt_(std::move(other.stmt_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }

 private:
  ConnectionState* conn_;
  std::string sql_;
  Statement stmt_;
};

// One SQLite connection. Not thread-safe; users serialise through the index handle's lock.
class Connection {
 public:
  // Opens (and with the flags creates) a database; the error carries SQLite's text only, without
  // the path. Extended result codes are turned on.
  [[nodiscard]] static Result<Connection> open(const std::string& path, int flags);
  // Opens (and with the flags creates) the database `name` in the open folder `folder`, as
  // `open` does, reaching it and every file SQLite keeps beside it (-wal, -shm, -journal) through
  // the folder's descriptor, never its path (index/held_folder_vfs.h); the connection keeps the
  // folder open. An entry among them that is a link or no regular file is refused, when SQLite
  // comes to open it, as `Fs` on its path "is a symbolic link; remove it" or "is not a regular
  // file; remove it". Messages name the database `folder.path() / name`. Where the descriptor
  // cannot lead to the folder (no /proc), nothing is opened and the error is `Fs` on the folder.
  [[nodiscard]] static Result<Connection> open_in(const store::RootDir& folder,
                                                  std::string_view name, int flags);
  // `open_in`'s refusal where names through the descriptor `folder` do not lead to the folder
  // open at it (no /proc), as `Fs` on `shown`; nothing where they do. For a caller that must
  // know before it writes anything.
  [[nodiscard]] static Status check_held_names(int folder, const std::filesystem::path& shown);

  Connection();
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements separated by semicolons, without parameters.
  [[nodiscard]] Status execute_batch(std::string_view sql);
  // Prepares one statement.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Takes the statement for this SQL from the cache, preparing it the first time. Statements in
  // use are out of the cache, so the same SQL may be borrowed twice at once.
  [[nodiscard]] Result<CachedStatement> prepare_cached(std::string_view sql);
  // Runs one cached statement with the arguments, stepping it to the end.
  template <class... Args>
  [[nodiscard]] Status execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return (*stmt)->execute(args...);
  }

  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  void set_busy_timeout_ms(int ms);
  // Runs `install` (SQL functions a module adds to the connection) unless it already succeeded
  // under this name on this connection, so that a module pays for it only where it is used.
  [[nodiscard]] Status install_once(std::string_view name,
                                    const std::function<Status(Connection&)>& install);

  // Copies the write-ahead log into the database file: "PRAGMA wal_checkpoint({mode})".
  [[nodiscard]] Status checkpoint(std::string_view mode);

  // Resets every statement of the connection, so that none keeps a read transaction open.
  void reset_statements();

  // A failure with the given result code as an `Index` error carrying that code, with SQLite's
  // message or the given one. A write refused for want of permission is the `Fs` error of what
  // cannot be written (`unwritable`), when something says so; a full disk adds " (the disk
  // holding {file} is full)", naming the file whose write met it as far as the code tells: the
  // -shm file for its own codes, the -wal file for a write while the log is in use outside
  // `checkpoint`, the database otherwise.
  OpError fail(int rc);
  OpError fail(int rc, std::string message);

  sqlite3* raw() const;

 private:
  Status open_file(const char* name, int flags, const char* vfs);

  std::unique_ptr<ConnectionState> state_;
};

// Copies the main database of `from` over the main database of `to` page by page (SQLite's
// backup API), `pages` pages a step (all at once when negative), in one write transaction of
// `to`: every connection to that file, in any process, reads the old content until the copy
// commits and the copy after it. The pages are copied as they are, so a database damaged in its
// rows copies too. `after_step` runs after every step that leaves pages to copy, given how many
// of the first pages of `from` are copied so far. No statement of `to` may be running, nor a
// transaction open.
[[nodiscard]] Status copy_database(Connection& from, Connection& to, int pages,
                                   const std::function<void(std::int64_t)>& after_step = nullptr);

// "integer", "real", "text", "blob" or "null" for a column's storage class.
const char* storage_class_name(int type);

// Whether an extended result code is SQLITE_CONSTRAINT or one of its extended codes.
bool is_constraint(int extended_code);

// A "BEGIN IMMEDIATE" transaction that rolls back when it is released without a commit,
// including when an exception unwinds through its owner.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin_immediate(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "COMMIT"; when it fails and the transaction is still open, rolls back (ignoring that
  // failure) and returns the COMMIT error.
  [[nodiscard]] Status commit();
  // "ROLLBACK" when a transaction is still open; its failure is ignored.
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// A SAVEPOINT inside an open transaction; rolls back to itself and releases when it is released
// without `release`.
class Savepoint {
 public:
  [[nodiscard]] static Result<Savepoint> begin(Connection& conn);
  ~Savepoint();
  Savepoint(Savepoint&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  // Keeps the work done since the savepoint (in the enclosing transaction).
  [[nodiscard]] Status release();
  // Undoes the work done since the savepoint and ends it.
  [[nodiscard]] Status rollback();

 private:
  explicit Savepoint(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace corvane::index::sqlite
