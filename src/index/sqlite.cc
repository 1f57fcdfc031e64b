#include "index/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "index/held_folder_vfs.h"
#include "index/log_format.h"

namespace corvane::index::sqlite {

std::string move_aside_text(std::string_view file) {
  return fmt::format(
      " (the index file {} is damaged; move it aside, with its -wal and -shm files, and the next "
      "command builds a fresh index from the project files)",
      file);
}

OpError read_only_file(const std::filesystem::path& file) {
  return OpError::fs(file, IoError::custom(IoErrorKind::PermissionDenied,
                                           "the file cannot be written; Corvane needs to write "
                                           "the index's files even to read it"));
}

namespace {

bool cannot_write_at(int dir, const char* name) {
  return ::faccessat(dir, name, W_OK, AT_EACCESS) != 0 &&
         (errno == EROFS || errno == EACCES || errno == EPERM);
}

}  // namespace

bool cannot_write(const std::filesystem::path& path) {
  return cannot_write_at(AT_FDCWD, path.c_str());
}

bool cannot_write(const store::RootDir& folder, std::string_view name) {
  return cannot_write_at(folder.fd(), std::string(name.empty() ? "." : name).c_str());
}

std::optional<OpError> unwritable(const std::filesystem::path& db_path) {
  const std::filesystem::path dir = db_path.parent_path();
  if (cannot_write(dir)) return read_only_folder(dir);
  for (std::string_view suffix : {std::string_view(), wal::kLogSuffix, wal::kMapSuffix}) {
    std::filesystem::path file = db_path;
    file += suffix;
    if (cannot_write(file)) return read_only_file(file);
  }
  return std::nullopt;
}

std::optional<OpError> unwritable(const store::RootDir& folder, std::string_view name) {
  if (cannot_write(folder, "")) return read_only_folder(folder.path());
  for (std::string_view suffix : {std::string_view(), wal::kLogSuffix, wal::kMapSuffix}) {
    const std::string file = std::string(name) + std::string(suffix);
    if (cannot_write(folder, file)) return read_only_file(folder.path() / file);
  }
  return std::nullopt;
}

struct ConnectionState {
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db = nullptr;
  // For a database in a held folder: the folder, kept open as long as the connection (the
  // destructor closes the connection first), since the names SQLite was given lead through its
  // descriptor; and the file's name in it.
  store::RootDir folder;
  std::string name;
  std::unordered_map<std::string, Statement, StringHash, std::equal_to<>> cache;
  std::vector<std::string> installed;
  // Whether `Connection::checkpoint` runs: the one time the database file is written while the
  // write-ahead log is in use.
  bool checkpointing = false;

  ~ConnectionState() {
    // Statements must be finalized before the connection can close.
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // The path messages name the database by: in its held folder, or as SQLite has it.
  std::string shown_file() const {
    if (folder.valid()) return path_text(folder.path() / name);
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    return file != nullptr ? file : "";
  }

  // Whether the database's file with `suffix` is there.
  bool side_file_exists(std::string_view suffix) const {
    if (folder.valid()) {
      struct stat st {};
      const std::string side = name + std::string(suffix);
      return ::fstatat(folder.fd(), side.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    const char* file = sqlite3_db_filename(db, "main");
    return file != nullptr && ::access(fmt::format("{}{}", file, suffix).c_str(), F_OK) == 0;
  }

  // A link or special file the held folder's VFS refused to open in this connection's folder,
  // as the error to report; any other refusal recorded is dropped.
  std::optional<OpError> refused_entry() const {
    std::optional<HeldRefusal> refused = take_held_refusal();
    if (!refused || !folder.valid() || refused->folder != folder.fd()) return std::nullopt;
    return refused_data_entry(folder.path() / refused->name,
                              refused->link ? "is a symbolic link" : "is not a regular file");
  }

  std::optional<OpError> unwritable_files() const {
    if (folder.valid()) return unwritable(folder, name);
    return unwritable(std::filesystem::path(shown_file()));
  }

  OpError fail(int rc, std::string message) {
    const int primary = rc & 0xff;
    if (std::optional<OpError> refused = refused_entry(); refused && primary == SQLITE_CANTOPEN) {
      return std::move(*refused);
    }
    if (rc == SQLITE_CANTOPEN_DIRTYWAL) {
      if (std::optional<std::string> why = refused_log_text()) {
        return OpError::index(std::move(*why)).with_sqlite_code(rc);
      }
    }
    const std::string shown = shown_file();
    const char* file = shown.c_str();
    if (*file == '\0') {
      // An in-memory database: nothing to name.
    } else if (rc == SQLITE_CORRUPT_VTAB) {
      // FTS5 reporting damage to its own records: the rest of the file is sound, and that table
      // is rebuilt from the tasks alone.
      message += fmt::format(" (the full-text index in {} is damaged)", file);
    } else if (primary == SQLITE_NOTADB) {
      message += move_aside_text(file);
    } else if (primary == SQLITE_CORRUPT) {
      // SQLite's text alone leaves the user stuck: nothing in the project's files is damaged,
      // and the index can be built again from them. A rebuild keeps the history the index alone
      // holds; moving the file aside loses it.
      message += fmt::format(
          " (the index file {} is damaged; the MCP tool index.rebuild builds it again from the "
          "project files and keeps the audit log, the idempotency keys and the undo records; when "
          "that fails, move it aside, with its -wal and -shm files, and the next command builds a "
          "fresh index from the project files)",
          file);
    } else if (primary == SQLITE_READONLY && rc != SQLITE_READONLY_DBMOVED) {
      // A file or folder another user owns, met by a write after reads that worked: SQLite's
      // text names neither. A file moved under the connection is no such fault.
      if (std::optional<OpError> refused = unwritable_files()) return std::move(*refused);
    } else if (disk_full(rc)) {
      message += fmt::format(" (the disk holding {} is full)", full_file(rc, file));
    }
    return OpError::index(std::move(message)).with_sqlite_code(rc);
  }

  // What is wrong with a log the held folder's VFS refused to open in this connection's folder;
  // the refusal stays for the index to act on (`take_refused_log`).
  std::optional<std::string> refused_log_text() const {
    const std::optional<wal::RefusedLog>& refused = peek_refused_log();
    if (!refused || !folder.valid() || refused->folder != folder.fd()) return std::nullopt;
    const std::string log = path_text(folder.path() / refused->name);
    if (refused->other_database) {
      return fmt::format("{} holds frames written for another file than {}", log, shown_file());
    }
    return fmt::format(
        "{} does not hold the frames its map names: it was cut short or replaced while a "
        "process had it open",
        log);
  }

  // Whether a failure is a full disk: SQLite's own code for it (its file system reports a write
  // that finds no room so), or an I/O error whose system error says so, a used-up quota too.
  // SQLite records the system error of a failure inside a statement only, not of one while it
  // commits; such an I/O error keeps SQLite's text alone.
  bool disk_full(int rc) const {
    if ((rc & 0xff) == SQLITE_FULL) return true;
    if ((rc & 0xff) != SQLITE_IOERR || rc == SQLITE_IOERR_NOMEM) return false;
    const int error = sqlite3_system_errno(db);
    return error == ENOSPC || error == EDQUOT;
  }

  // The file whose write met a full disk, as far as the code tells: the shared-memory file for
  // its own codes; for a write while the log is in use (SQLite opens it whenever the -wal file
  // is there), the log, unless a checkpoint was writing the database; the database otherwise.
  std::string full_file(int rc, const char* file) const {
    switch (rc) {
      case SQLITE_IOERR_SHMOPEN:
      case SQLITE_IOERR_SHMSIZE:
      case SQLITE_IOERR_SHMMAP:
        return wal::map_of(file);
      case SQLITE_FULL:
      case SQLITE_IOERR_WRITE: {
        if (!checkpointing && side_file_exists(wal::kLogSuffix)) return wal::log_of(file);
        break;
      }
      default:
        break;
    }
    return file;
  }
  OpError fail(int rc) { return fail(rc, sqlite3_errmsg(db)); }
};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}


OpError index_error(sqlite3* db) { return OpError::index(sqlite3_errmsg(db)); }

OpError derived_row_error(const OpError& error, std::string_view table, std::string_view row) {
  // Such a row comes from another program or a crafted checkout, never from this one; the text
  // of the refusal alone names neither the row nor a way past it.
  const std::string where = row.empty() ? fmt::format("a row of table {}", table)
                                        : fmt::format("row {} of table {}", row, table);
  std::string message = fmt::format(
      "{} ({}; the MCP tool index.rebuild, through `corvane-cli serve`, builds these rows again "
      "from the project files)",
      error.message(), where);
  switch (error.kind()) {
    case OpError::Kind::Search:
      return OpError::search(std::move(message));
    case OpError::Kind::Internal:
      return OpError::internal(std::move(message));
    case OpError::Kind::Index:
      return OpError::index(std::move(message));
    case OpError::Kind::Fs:
    case OpError::Kind::Parse:
    case OpError::Kind::Serialization:
      break;
  }
  // No reader refuses a value with an error of these kinds.
  return error;
}

bool is_constraint(int extended_code) { return (extended_code & 0xff) == SQLITE_CONSTRAINT; }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(conn_->fail(rc));
}

Status Statement::rewind() {
  // A reset reports the error of the previous step again; that error was already returned.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

Status Statement::bind(int idx, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, idx, v)); }

Status Statement::bind(int idx, double v) { return check(sqlite3_bind_double(stmt_, idx, v)); }

Status Statement::bind(int idx, std::string_view v) {
  // An empty view may have no data pointer; SQLite would bind NULL for a null pointer.
  const char* data = v.data() != nullptr ? v.data() : "";
  return check(sqlite3_bind_text64(stmt_, idx, data, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Statement::bind(int idx, Null) { return check(sqlite3_bind_null(stmt_, idx)); }

Status Statement::bind(int idx, Blob v) {
  // A zero-length blob still binds as a BLOB, not as NULL.
  const char* data = v.bytes.data() != nullptr ? v.bytes.data() : "";
  return check(sqlite3_bind_blob64(stmt_, idx, data, v.bytes.size(), SQLITE_STATIC));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  OpError err = conn_->fail(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

Status Statement::run_to_end() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return std::string(column_text(col));
}

Result<std::int64_t> Statement::column_strict_int64(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(conn_->fail(
        SQLITE_MISMATCH, fmt::format("column {} holds {}, expected integer",
                                     sqlite3_column_name(stmt_, col), storage_class_name(type))));
  }
  return sqlite3_column_int64(stmt_, col);
}

Result<std::string> Statement::column_strict_text(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_TEXT) {
    return std::unexpected(conn_->fail(
        SQLITE_MISMATCH, fmt::format("column {} holds {}, expected text",
                                     sqlite3_column_name(stmt_, col), storage_class_name(type))));
  }
  return std::string(column_text(col));
}

std::string Statement::row_key(std::initializer_list<int> cols) const {
  for (int col : cols) {
    if (sqlite3_column_type(stmt_, col) == SQLITE_TEXT) return std::string(column_text(col));
  }
  return {};
}

Result<std::optional<std::string>> Statement::column_strict_optional_blob(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_BLOB) {
    return std::unexpected(conn_->fail(
        SQLITE_MISMATCH, fmt::format("column {} holds {}, expected a blob",
                                     sqlite3_column_name(stmt_, col), storage_class_name(type))));
  }
  const void* data = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || n <= 0) return std::optional<std::string>(std::string());
  return std::optional<std::string>(
      std::string(static_cast<const char*>(data), static_cast<std::size_t>(n)));
}

CachedStatement::~CachedStatement() {
  if (conn_ == nullptr) return;
  (void)stmt_.rewind();
  conn_->cache.try_emplace(std::move(sql_), std::move(stmt_));
}

namespace {

// Settings the library takes only before it starts, made once, before the first connection
// opens (or anything else starts the library); made later, they fail and change nothing.
void configure_library() {
  // SQLite counts every allocation it makes under a global mutex, for statistics this program
  // never reads; loading an index's schema, which every command does, makes thousands of them.
  // The library takes the setting only before it starts, so it is made once, before the first
  // connection opens; made later, it fails and changes nothing.
  static const bool no_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)no_memory_statistics;
  // A statement that may fail halfway inside a transaction keeps the pages it changes in a
  // statement journal, in memory up to this size and in a temporary file beyond it. Indexing one
  // task (its row, its indexes, the full-text triggers and the cascades) journals a little more
  // than SQLite's 64 KiB, so every task write wrote its journal to disk. The in-memory journal is
  // moved to the file in writes as large as this size, and SQLite writes at most 128 KiB in one
  // call and calls a shorter write a full disk, so the size stays below that.
  static const bool statement_journals_in_memory =
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 120 * 1024) == SQLITE_OK;
  (void)statement_journals_in_memory;
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  configure_library();
  Connection conn;
  if (auto s = conn.open_file(path.c_str(), flags, nullptr); !s) return std::unexpected(s.error());
  return conn;
}

Result<Connection> Connection::open_in(const store::RootDir& folder, std::string_view name,
                                       int flags) {
  configure_library();
  const std::filesystem::path shown = folder.path() / std::string(name);
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        OpError::internal(fmt::format("not a file name in its folder: {}", path_text(shown))));
  }
  if (auto s = check_held_names(folder.fd(), folder.path()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  Connection conn;
  conn.state_->folder = folder;
  conn.state_->name = std::string(name);
  (void)take_held_refusal();
  const std::string held = held_file_name(folder.fd(), name);
  if (auto s = conn.open_file(held.c_str(), flags, held_folder_vfs()); !s) {
    if (std::optional<OpError> refused = conn.state_->refused_entry()) {
      return std::unexpected(std::move(*refused));
    }
    return std::unexpected(s.error());
  }
  return conn;
}

Status Connection::check_held_names(int folder, const std::filesystem::path& shown) {
  if (held_names_reach(folder)) return {};
  // Opening the files by their path instead would reach whatever the folder's path leads to by
  // then, and SQLite opens some of them long after this.
  return std::unexpected(OpError::fs(
      shown, IoError::custom(IoErrorKind::NotFound,
                             fmt::format("{} does not lead to the open folder (is /proc "
                                         "mounted?); Corvane opens the index's files through it",
                                         descriptor_links()))));
}

Status Connection::open_file(const char* name, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name, &db, flags, vfs);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(OpError::index(std::move(message)).with_sqlite_code(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  state_->db = db;
  return {};
}

Connection::Connection() : state_(std::make_unique<ConnectionState>()) {}
Connection::~Connection() = default;
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;

// A connection moved from has no state left.
sqlite3* Connection::raw() const { return state_ ? state_->db : nullptr; }

OpError Connection::fail(int rc) { return state_->fail(rc); }

OpError Connection::fail(int rc, std::string message) {
  return state_->fail(rc, std::move(message));
}

Status Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string message = err != nullptr ? err : sqlite3_errmsg(state_->db);
  sqlite3_free(err);
  return std::unexpected(state_->fail(sqlite3_extended_errcode(state_->db), std::move(message)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(state_->fail(rc));
  if (stmt == nullptr) return std::unexpected(state_->fail(SQLITE_MISUSE, "empty statement"));
  return Statement(state_.get(), stmt);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  auto it = state_->cache.find(sql);
  if (it != state_->cache.end()) {
    auto node = state_->cache.extract(it);
    return CachedStatement(state_.get(), std::move(node.key()), std::move(node.mapped()));
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return CachedStatement(state_.get(), std::string(sql), std::move(*stmt));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }

void Connection::reset_statements() {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(state_->db, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(state_->db, stmt)) {
    sqlite3_reset(stmt);
  }
}

Status Connection::checkpoint(std::string_view mode) {
  state_->checkpointing = true;
  auto s = execute_batch(fmt::format("PRAGMA wal_checkpoint({})", mode));
  state_->checkpointing = false;
  return s;
}

void Connection::set_busy_timeout_ms(int ms) { sqlite3_busy_timeout(state_->db, ms); }

Status Connection::install_once(std::string_view name,
                                const std::function<Status(Connection&)>& install) {
  if (std::ranges::find(state_->installed, name) != state_->installed.end()) return {};
  if (auto s = install(*this); !s) return s;
  state_->installed.emplace_back(name);
  return {};
}

Status copy_database(Connection& from, Connection& to, int pages,
                     const std::function<void(std::int64_t)>& after_step) {
  sqlite3_backup* backup = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
  if (backup == nullptr) return std::unexpected(to.fail(sqlite3_extended_errcode(to.raw())));
  int rc = SQLITE_OK;
  while ((rc = sqlite3_backup_step(backup, pages)) == SQLITE_OK) {
    // The backup copies the pages in their order.
    if (after_step) {
      after_step(sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup));
    }
  }
  // Finishing reports the step's failure, if any, on `to`, and ends its transaction.
  if (sqlite3_backup_finish(backup) == SQLITE_OK && rc == SQLITE_DONE) return {};
  const int code = sqlite3_extended_errcode(to.raw());
  return std::unexpected(code != SQLITE_OK ? to.fail(code) : to.fail(rc, sqlite3_errstr(rc)));
}

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  if (auto s = conn.execute_batch("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  auto s = conn->execute_batch("COMMIT");
  if (!s && conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
  return s;
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn != nullptr && conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
}

Result<Savepoint> Savepoint::begin(Connection& conn) {
  if (auto s = conn.execute("SAVEPOINT corvane_file"); !s) return std::unexpected(s.error());
  return Savepoint(&conn);
}

Savepoint::~Savepoint() { (void)rollback(); }

Status Savepoint::release() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return {};
  return conn->execute("RELEASE corvane_file");
}

Status Savepoint::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || !conn->in_transaction()) return {};
  if (auto s = conn->execute("ROLLBACK TO corvane_file"); !s) return s;
  return conn->execute("RELEASE corvane_file");
}

}  // namespace corvane::index::sqlite
