// Feeds arbitrary bytes to the reader of a database file's pages and of its write-ahead log, as a
// damaged index hands them to the carry of its history: the input is the file and its log, the
// file's length first (4 bytes, little-endian; an input too short for it is the file alone, and
// a length past the input's end gives the file all of it). Every tree a root can start is walked
// as a table (with and without the texts of its rows) and as an index. The reader must neither
// crash nor read outside what it holds, and what it finds must hold together.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "index/recovery/pages.h"

namespace {

namespace pages = corvane::index::pages;

int g_dir = -1;
std::filesystem::path g_path;

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Writes `bytes` as the file `name` of the fuzz folder; an empty log is no log.
void put(const char* name, std::string_view bytes, bool keep_empty) {
  (void)::unlinkat(g_dir, name, 0);
  if (bytes.empty() && !keep_empty) return;
  const int fd = ::openat(g_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write the fuzz folder");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail("cannot write the fuzz folder");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// What a walk found holds together: the row numbers are sorted and unique, those of whole cells
// and of rooms are among those found, and no room is larger than the pages the files hold (a
// chain goes through each once, and one past them reads as zeros, which ends it).
void check(const pages::TreeRows& rows, const pages::DatabasePages& db) {
  if (!std::ranges::is_sorted(rows.found) || !std::ranges::is_sorted(rows.named)) {
    fail("row numbers out of order");
  }
  if (std::ranges::adjacent_find(rows.found) != rows.found.end()) fail("a row number twice");
  if (!std::ranges::includes(rows.found, rows.named)) fail("a whole cell's row not found");
  if (rows.whole && rows.unreadable_pages != 0) fail("a whole tree with unreadable pages");
  if (std::ranges::adjacent_find(rows.rooms, std::ranges::greater_equal{},
                                 &pages::PayloadRoom::row) != rows.rooms.end()) {
    fail("rooms out of order, or a row's twice");
  }
  for (const pages::PayloadRoom& room : rows.rooms) {
    if (!std::ranges::binary_search(rows.found, room.row)) fail("a room of a row not found");
    if (room.bytes > (db.pages_held() + 2) * db.page_size()) fail("a room past the files");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/corvane-pages-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
  g_path = dir;
  g_dir = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_dir < 0) fail("open the fuzz folder");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_path, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view file = input;
  std::string_view log;
  if (input.size() >= 4) {
    const std::size_t length = std::size_t{data[0]} | std::size_t{data[1]} << 8 |
                               std::size_t{data[2]} << 16 | std::size_t{data[3]} << 24;
    file = input.substr(4, length);
    log = input.substr(4 + file.size());
  }
  put("index.db", file, true);
  put("index.db-wal", log, false);

  const pages::Inspection seen = pages::inspect(g_dir, "index.db");
  if (!seen.present || seen.size != file.size()) fail("the file is not seen as it is");
  if (seen.log.present != !log.empty()) fail("the log is not seen as it is");
  if (seen.log.committed_frames != 0 &&
      32 + seen.log.committed_frames * (24 + std::uint64_t{seen.log.page_size}) > log.size()) {
    fail("more frames than the log holds");
  }

  const auto db = pages::DatabasePages::open(g_dir, "index.db");
  if (!db) return 0;
  if (db->page_count() > db->file_pages() && !db->log_applied()) {
    fail("pages counted that the file does not hold");
  }
  // A log is read or left out, never both, and only a log that is there holds more.
  if (db->log_holds_more() && (db->log_applied() || log.empty())) {
    fail("a log left out that is read, or is not there");
  }
  std::string buffer;
  for (std::uint32_t root = 1; root <= std::min<std::uint32_t>(db->page_count(), 6); ++root) {
    if (!db->read(root, buffer).empty() && buffer.size() != db->page_size()) {
      fail("a page of another size");
    }
    check(pages::table_rows(*db, root, 7), *db);
    check(pages::table_rows(*db, root, 5, true), *db);
    check(pages::index_rows(*db, root, 2, true), *db);
  }
  check(pages::table_rows(*db, db->page_count(), 5), *db);
  check(pages::index_rows(*db, UINT32_MAX, 2, true), *db);
  return 0;
}
