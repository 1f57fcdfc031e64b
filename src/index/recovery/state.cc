/*
 * Answers what state an index file is in, in two ways. The header checks take one inspection of
 * the file and its log and never open SQLite, while is_database asks SQLite itself, after turning
 * empty files away. Nothing is cached between calls, so each answer describes the files as they
 * were when it was asked.
 */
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
#include "index/log_format.h"
#include "index/recovery/pages.h"
#include "index/index_db.h"
#include "index/recovery/data_files.h"
#include "index/sqlite.h"

namespace corvane::index::recovery {
std::uint32_t header_page_size(const store::RootDir& data, std::string_view name) {
  // Uses the header in the file itself; a newer first page in the log is not consulted here,
  // unlike in judge_headers.
  const pages::HeaderFields header = pages::inspect(data.fd(), name).header;
  return header.database && header.page_size_valid ? header.page_size : 0;
}

bool is_database(const store::RootDir& data, std::string_view name) {
  // Must come before the open, since SQLite would take an empty file for a new database.
  if (is_empty_file(data, name)) return false;
  auto conn = sqlite::Connection::open_in(data, name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return damage_of(conn.error().sqlite_code()) != Damage::NotADatabase;
  // Opening alone may not read the file; a query on the schema makes SQLite read the first page.
  auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return damage_of(stmt.error().sqlite_code()) != Damage::NotADatabase;
  auto row = stmt->step();
  // Any other error still answers true, so true does not promise that queries will succeed.
  return row || damage_of(row.error().sqlite_code()) != Damage::NotADatabase;
}

bool is_empty_file(const store::RootDir& data, std::string_view name) {
  auto st = entry(data, name);
  // A failed lookup, a missing entry or a special file all answer false.
  return st && *st && S_ISREG((*st)->st_mode) && (*st)->st_size == 0;
}

bool holds_nothing(const store::RootDir& data, std::string_view name) {
  const pages::Inspection files = pages::inspect(data.fd(), name);
  return files.present && files.size == 0 && files.log.committed_frames == 0;
}

FileVerdict judge_headers(const store::RootDir& data, std::string_view name) {
  const pages::Inspection files = pages::inspect(data.fd(), name);
  if (!files.present) return {};
  if (files.size == 0) {
    if (files.log.committed_frames == 0) return {Verdict::NoDatabase, "is empty"};
    return {Verdict::Unreadable,
            "is empty beside a -wal that holds its pages, which SQLite would remove unread"};
  }
  // The first page as SQLite last committed it: in write-ahead-log mode a newer copy than the
  // file's may be in the log.
  pages::HeaderFields h = files.header;
  std::string page;
  if (const auto pages = pages::DatabasePages::open(data.fd(), name)) {
    // The log's copy replaces the file's header only when it is itself a database header;
    // otherwise the file's own stands.
    if (const pages::HeaderFields newest = pages::header_fields(pages->read(1, page));
        newest.database) {
      h = newest;
    }
  }
  if (!h.database || !h.page_size_valid) return {Verdict::NoDatabase, "is not a database"};
  if (h.read_version != 1 && h.read_version != 2) {
    return {Verdict::Unreadable, fmt::format("is of a file format SQLite cannot read (read version {})",
                                             h.read_version)};
  }
  // SQLite reads the schema format from the field's last byte alone; 0 is an empty database's.
  if (const std::uint32_t format = h.schema_format & 0xff; format > 4) {
    // For example, a field of 0x0104 gives 4 and passes, while 5 ends here.
    return {Verdict::Unreadable,
            fmt::format("holds a schema of a format SQLite does not know ({})", format)};
  }
  // A log of the known magic whose version or page size is not this file's: SQLite refuses it.
  if (const pages::LogFields& log = files.log; log.present && wal::is_magic(log.magic)) {
    if (log.format_version != wal::kFormat) {
      return {Verdict::Unreadable,
              fmt::format("has a -wal of another format version ({})", log.format_version)};
    }
    if (log.page_size != h.page_size) {
      return {Verdict::Unreadable,
              fmt::format("has a -wal of another page size ({} bytes, the file's {})",
                          log.page_size, h.page_size)};
    }
  }
  // Tested last so that Unreadable wins: read version 1 with write version 3 is Unwritable only if
  // the log checks passed.
  if (h.write_version != 1 && h.write_version != 2) {
    return {Verdict::Unwritable, fmt::format("is of a file format SQLite cannot write (write version {})",
                                             h.write_version)};
  }
  return {};
}

}  // namespace corvane::index::recovery
