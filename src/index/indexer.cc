#include "index/indexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/blake3.h"
#include "common/time.h"

namespace corvane::indexer {
namespace {

std::int64_t to_ns(std::int64_t secs, std::int64_t nanos) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &out) ||
      __builtin_add_overflow(out, nanos, &out)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

std::string content_hash(std::string_view bytes) { return blake3::hash_hex(bytes); }

std::string now_text() { return Instant::now().to_offset(); }

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpError::fs_errno(path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(OpError::fs_errno(path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::int64_t mtime_ns_or_now(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    return to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  Instant now = Instant::now();
  if (now.secs < 0) return 0;
  return to_ns(now.secs, now.nanos);
}

Result<bool> file_unchanged(sqlite::Connection& conn, const std::filesystem::path& path,
                            std::string_view hash) {
  auto stmt = conn.prepare_cached("SELECT content_hash, parsed_ok FROM files_meta WHERE path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::string key = path_text(path);
  if (auto s = (*stmt)->bind_all(key); !s) return std::unexpected(std::move(s.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto stored = (*stmt)->column_strict_text(0);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto parsed_ok = (*stmt)->column_strict_int64(1);
  if (!parsed_ok) return std::unexpected(std::move(parsed_ok.error()));
  return *stored == hash && *parsed_ok == 1;
}

Status upsert_files_meta(sqlite::Connection& conn, const std::filesystem::path& path,
                         std::string_view kind, std::int64_t size, std::string_view hash,
                         bool parsed_ok, std::optional<std::string_view> parse_error,
                         std::string_view last_indexed_at) {
  const std::string key = path_text(path);
  const std::int64_t mtime = mtime_ns_or_now(path);
  return conn.execute(
      "INSERT INTO files_meta (path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, "
      "parse_error, last_indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(path) DO "
      "UPDATE SET kind = excluded.kind, mtime_ns = excluded.mtime_ns, size_bytes = "
      "excluded.size_bytes, content_hash = excluded.content_hash, parsed_ok = excluded.parsed_ok, "
      "parse_error = excluded.parse_error, last_indexed_at = excluded.last_indexed_at",
      key, kind, mtime, size, hash, parsed_ok, parse_error, last_indexed_at);
}

Status touch_last_indexed(sqlite::Connection& conn, const std::filesystem::path& path,
                          std::string_view last_indexed_at) {
  const std::string key = path_text(path);
  return conn.execute("UPDATE files_meta SET last_indexed_at = ?1 WHERE path = ?2",
                      last_indexed_at, key);
}

std::string parse_error_message(const OpError& err) {
  if (err.kind() == OpError::Kind::Parse) return err.message();
  return err.to_string();
}

Status remove_path(const IndexHandle& handle, const std::filesystem::path& path) {
  auto lock = handle.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));

  const std::string key = path_text(path);
  std::optional<std::string> task_id;
  {
    auto stmt = conn.prepare_cached("SELECT id FROM tasks WHERE path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto s = (*stmt)->bind_all(key); !s) return s;
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto id = (*stmt)->column_strict_text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      task_id = std::move(*id);
    }
  }
  if (task_id) {
    if (auto s = conn.execute("DELETE FROM wikilinks WHERE src_id = ?1", *task_id); !s) return s;
  }
  for (std::string_view sql : {
           "DELETE FROM tasks WHERE path = ?1",
           "DELETE FROM docs WHERE path = ?1",
           "DELETE FROM sprints WHERE path = ?1",
           "DELETE FROM milestones WHERE path = ?1",
           "DELETE FROM epics WHERE path = ?1",
           "DELETE FROM files_meta WHERE path = ?1",
       }) {
    if (auto s = conn.execute(sql, key); !s) return s;
  }
  return tx->commit();
}

}  // namespace corvane::indexer
