#include "index/recovery/state.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "common/fd.h"
#include "index/recovery/pages.h"
#include "index/index_db.h"
#include "index/recovery/data_files.h"
#include "index/sqlite.h"

namespace corvane::index::recovery {
namespace {

constexpr std::string_view kDatabaseMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderBytes = 100;
constexpr std::size_t kLogHeaderBytes = 32;
constexpr std::uint32_t kLogMagic = 0x377f0682;
constexpr std::uint32_t kLogFormat = 3007000;

std::uint32_t big_endian(const unsigned char* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The first `N` bytes of a regular file, and its size; nothing when it cannot be opened or read.
template <std::size_t N>
struct Head {
  std::array<unsigned char, N> bytes{};
  std::size_t got = 0;
  off_t size = 0;
};

template <std::size_t N>
std::optional<Head<N>> read_head(const store::RootDir& data, const std::string& name) {
  const int raw = ::openat(data.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Head<N> head;
  head.size = st.st_size;
  while (head.got < N) {
    const ssize_t n = ::pread(fd.get(), head.bytes.data() + head.got, N - head.got,
                              static_cast<off_t>(head.got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    head.got += static_cast<std::size_t>(n);
  }
  return head;
}

// The page size a header field gives (1 means 65,536); 0 for one SQLite does not accept.
std::uint32_t page_size_of(std::uint32_t field) {
  const std::uint32_t size = field == 1 ? 65536 : field;
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0 ? size : 0;
}

}  // namespace

std::uint32_t header_page_size(const store::RootDir& data, std::string_view name) {
  const auto db = read_head<kHeaderBytes>(data, std::string(name));
  if (!db || db->got < kHeaderBytes ||
      std::string_view(reinterpret_cast<const char*>(db->bytes.data()), kDatabaseMagic.size()) !=
          kDatabaseMagic) {
    return 0;
  }
  return page_size_of(big_endian(db->bytes.data() + 16, 2));
}

bool is_database(const store::RootDir& data, std::string_view name) {
  if (is_empty_file(data, name)) return false;
  auto conn = sqlite::Connection::open_in(data, name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return damage_of(conn.error().sqlite_code()) != Damage::NotADatabase;
  auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return damage_of(stmt.error().sqlite_code()) != Damage::NotADatabase;
  auto row = stmt->step();
  return row || damage_of(row.error().sqlite_code()) != Damage::NotADatabase;
}

bool is_empty_file(const store::RootDir& data, std::string_view name) {
  auto st = entry(data, name);
  return st && *st && S_ISREG((*st)->st_mode) && (*st)->st_size == 0;
}

FileVerdict judge_headers(const store::RootDir& data, std::string_view name) {
  const auto db = read_head<kHeaderBytes>(data, std::string(name));
  if (!db) return {};
  if (db->size == 0) return {Verdict::NoDatabase, "is empty"};
  // The first page as SQLite last committed it: in write-ahead-log mode a newer copy than the
  // file's may be in the log.
  std::string page;
  std::string_view first(reinterpret_cast<const char*>(db->bytes.data()), db->got);
  const auto pages = pages::DatabasePages::open(data.fd(), name);
  if (pages) {
    if (std::string_view newest = pages->read(1, page); newest.size() >= kHeaderBytes) {
      first = newest;
    }
  }
  const auto* h = reinterpret_cast<const unsigned char*>(first.data());
  if (first.size() < kHeaderBytes || first.substr(0, kDatabaseMagic.size()) != kDatabaseMagic) {
    return {Verdict::NoDatabase, "is not a database"};
  }
  const std::uint32_t page_size = page_size_of(big_endian(h + 16, 2));
  if (page_size == 0) return {Verdict::NoDatabase, "is not a database"};
  if (const unsigned char read = h[19]; read != 1 && read != 2) {
    return {Verdict::Unreadable,
            fmt::format("is of a file format SQLite cannot read (read version {})", read)};
  }
  // SQLite reads the schema format from the field's last byte alone; 0 is an empty database's.
  if (const unsigned char format = h[47]; format > 4) {
    return {Verdict::Unreadable,
            fmt::format("holds a schema of a format SQLite does not know ({})", format)};
  }
  const auto log = read_head<kLogHeaderBytes>(data, with_suffix(name, kLog));
  if (log && log->got == kLogHeaderBytes) {
    const unsigned char* l = log->bytes.data();
    if ((big_endian(l, 4) & ~1U) == kLogMagic) {
      if (const std::uint32_t format = big_endian(l + 4, 4); format != kLogFormat) {
        return {Verdict::Unreadable,
                fmt::format("has a -wal of another format version ({})", format)};
      }
      if (const std::uint32_t size = big_endian(l + 8, 4); size != page_size) {
        return {Verdict::Unreadable,
                fmt::format("has a -wal of another page size ({} bytes, the file's {})", size,
                            page_size)};
      }
    }
  }
  if (const unsigned char write = h[18]; write != 1 && write != 2) {
    return {Verdict::Unwritable,
            fmt::format("is of a file format SQLite cannot write (write version {})", write)};
  }
  return {};
}

}  // namespace corvane::index::recovery
