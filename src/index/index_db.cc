#include "index/index_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "index/schema.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::index {

struct SharedConnection {
  explicit SharedConnection(sqlite::Connection c) : conn(std::move(c)) {}
  std::mutex mu;
  bool poisoned = false;  // guarded by mu
  sqlite::Connection conn;
};

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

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
  // It holds the index, the lock, comments, templates and themes: a link leading out of the
  // project would have all of them read and written elsewhere.
  std::filesystem::path dir = root / ".corvane";
  if (store::is_symlink(dir)) {
    if (auto inside = store::resolve_under_root(root, ".corvane"); !inside) {
      return std::unexpected(std::move(inside.error()));
    }
  }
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
