#include "index/index_db.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "index/schema.h"
#include "store/fs.h"

namespace corvane::index {

struct SharedConnection {
  explicit SharedConnection(sqlite::Connection c) : conn(std::move(c)) {}
  std::mutex mu;
  bool poisoned = false;  // guarded by mu
  sqlite::Connection conn;
};

namespace {

// A link anywhere in the database's path is refused: a cloned repository could carry
// `.corvane/index.db` leading to a database elsewhere, which would get this index's tables.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x1008046);

constexpr int kBusyTimeoutMs = 5000;

// The entries of `.corvane` that are opened by name; each must be a plain file when present.
constexpr std::string_view kDataFiles[] = {"index.db", "index.db-wal", "index.db-shm",
                                           "project.lock", "pending-reindex"};

OpError remove_it(const std::filesystem::path& path, std::string_view what) {
  return OpError::fs(path,
                     IoError::custom(IoErrorKind::InvalidInput, fmt::format("{}; remove it", what)));
}

// Refuses `.corvane` when it is a link or no directory, and any of its named files that is a link
// or no regular file: nothing of the project is read or written through them.
Status check_data_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return errno == ENOENT ? Status{} : std::unexpected(OpError::fs_errno(dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(remove_it(dir, "is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(remove_it(dir, "is not a directory"));
  for (std::string_view name : kDataFiles) {
    const std::filesystem::path path = dir / name;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(OpError::fs_errno(path, errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(remove_it(path, "is a symbolic link"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(remove_it(path, "is not a regular file"));
  }
  return {};
}

}  // namespace

bool is_not_a_database(const OpError& error) {
  return error.kind() == OpError::Kind::Index && error.message() == sqlite3_errstr(SQLITE_NOTADB);
}

OpError poisoned_lock_error() {
  return OpError::internal(fmt::format("index mutex poisoned: {}", kPoisonedLockText));
}

IndexLock::IndexLock(std::shared_ptr<SharedConnection> shared)
    : shared_(std::move(shared)),
      lock_(shared_->mu),
      uncaught_at_start_(std::uncaught_exceptions()) {}

IndexLock::~IndexLock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    shared_->poisoned = true;
  }
}

sqlite::Connection& IndexLock::conn() const { return shared_->conn; }

void IndexLock::poison() { shared_->poisoned = true; }

Result<IndexLock> IndexHandle::lock() const {
  IndexLock held(conn_);
  if (conn_->poisoned) return std::unexpected(poisoned_lock_error());
  return held;
}

Result<IndexHandle> IndexHandle::open_for_project(const std::filesystem::path& root) {
  // It holds the index, the lock, comments, templates and themes: a link would have all of them
  // read and written wherever it leads.
  std::filesystem::path dir = root / ".corvane";
  if (auto s = check_data_dir(dir); !s) return std::unexpected(std::move(s.error()));
  if (auto s = store::create_dirs(dir); !s) return std::unexpected(std::move(s.error()));
  return open(dir / "index.db");
}

Result<IndexHandle> IndexHandle::open(const std::filesystem::path& db_path) {
  if (db_path.has_parent_path()) {
    if (auto s = store::create_dirs(db_path.parent_path()); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  const std::string& native = db_path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(
        OpError::index(fmt::format("open {}: path contains a NUL byte", path_text(db_path))));
  }
  auto conn = sqlite::Connection::open(native, kOpenFlags);
  if (!conn) {
    return std::unexpected(
        OpError::index(fmt::format("open {}: {}", path_text(db_path), conn.error().message())));
  }
  conn->set_busy_timeout_ms(kBusyTimeoutMs);
  // On failure the connection closes as it goes out of scope.
  if (auto v = schema::migrate(*conn); !v) return std::unexpected(std::move(v.error()));
  return IndexHandle(db_path, std::make_shared<SharedConnection>(std::move(*conn)));
}

}  // namespace corvane::index
