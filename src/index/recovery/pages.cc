#include "index/recovery/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "index/sqlite.h"

namespace corvane::index::pages {
namespace {

constexpr std::string_view kDatabaseMagic{"SQLite format 3\0", 16};
// Offsets in the database header: the page size, and the bytes each page keeps unused at its end.
constexpr std::size_t kPageSizeAt = 16;
constexpr std::size_t kReservedAt = 20;
constexpr std::size_t kHeaderBytes = 100;

// The log's header and each frame's header; the log's magic number tells the byte order of its
// checksums by its lowest bit (1: big-endian).
constexpr std::size_t kWalHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
constexpr std::uint32_t kWalMagic = 0x377f0682;
constexpr std::uint32_t kWalFormat = 3007000;

// The kinds of b-tree page, by their first byte.
constexpr unsigned char kIndexInterior = 0x02;
constexpr unsigned char kTableInterior = 0x05;
constexpr unsigned char kIndexLeaf = 0x0a;
constexpr unsigned char kTableLeaf = 0x0d;

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint32_t little_endian(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         std::uint32_t{p[0]};
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Opens a file for reading, never through a link and never waiting on a special file.
std::optional<Fd> open_plain(const std::filesystem::path& path, off_t& size) {
  auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  size = st.st_size;
  return std::move(*fd);
}

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, off_t offset, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool valid_page_size(std::uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// The log's running checksum: pairs of 32-bit words added in turn.
struct Checksum {
  bool big = false;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;

  void add(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      s0 += (big ? big_endian(p + i) : little_endian(p + i)) + s1;
      s1 += (big ? big_endian(p + i + 4) : little_endian(p + i + 4)) + s0;
    }
  }
  bool matches(const unsigned char* stored) const {
    return s0 == big_endian(stored) && s1 == big_endian(stored + 4);
  }
};

// What the log holds: its page size, where the newest committed copy of each page starts, and the
// size in pages the last committed transaction gave the database (0: no transaction).
struct Log {
  std::uint32_t page_size = 0;
  std::vector<std::uint64_t> in_log;
  std::uint32_t page_count = 0;
};

Log read_log(int fd, off_t size) {
  Log log;
  std::array<unsigned char, kWalHeaderBytes> head{};
  if (!read_at(fd, 0, reinterpret_cast<char*>(head.data()), head.size())) return log;
  const std::uint32_t magic = big_endian(head.data());
  const std::uint32_t page_size = big_endian(head.data() + 8);
  if ((magic & ~1U) != kWalMagic || big_endian(head.data() + 4) != kWalFormat ||
      !valid_page_size(page_size)) {
    return log;
  }
  Checksum sum{(magic & 1U) != 0};
  sum.add(head.data(), 24);
  if (!sum.matches(head.data() + 24)) return log;

  std::string frame(kFrameHeaderBytes + page_size, '\0');
  const auto* bytes = bytes_of(frame);
  // Frames of the transaction not yet ended: page number and where its content starts.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> open;
  for (off_t at = kWalHeaderBytes; at + static_cast<off_t>(frame.size()) <= size;
       at += static_cast<off_t>(frame.size())) {
    if (!read_at(fd, at, frame.data(), frame.size())) break;
    if (!std::equal(bytes + 8, bytes + 16, head.begin() + 16)) break;
    sum.add(bytes, 8);
    sum.add(bytes + kFrameHeaderBytes, page_size);
    if (!sum.matches(bytes + 16)) break;
    const std::uint32_t page = big_endian(bytes);
    if (page == 0) break;
    open.emplace_back(page, static_cast<std::uint64_t>(at) + kFrameHeaderBytes);
    if (const std::uint32_t committed = big_endian(bytes + 4); committed != 0) {
      for (const auto& [number, content] : open) {
        if (number >= log.in_log.size()) log.in_log.resize(number + 1);
        log.in_log[number] = content;
      }
      open.clear();
      log.page_count = committed;
    }
  }
  if (log.page_count != 0) log.page_size = page_size;
  return log;
}

// One b-tree read from its pages.
class TreeWalk {
 public:
  TreeWalk(const DatabasePages& db, bool table, int columns, bool first_texts = false)
      : db_(db),
        table_(table),
        columns_(columns),
        first_texts_(first_texts),
        seen_(db.page_count() + std::size_t{1}) {}

  TreeRows run(std::uint32_t root) {
    std::string first;
    usable_ = db_.page_size();
    if (std::string_view page = db_.read(1, first); page.size() > kReservedAt) {
      usable_ -= static_cast<unsigned char>(page[kReservedAt]);
    }
    // The page size less the reserved bytes: SQLite refuses less than 480.
    if (usable_ < 480) {
      rows_.whole = false;
      ++rows_.unreadable_pages;
      return std::move(rows_);
    }
    std::vector<std::uint32_t> stack{root};
    std::vector<std::uint32_t> children;
    while (!stack.empty()) {
      const std::uint32_t number = stack.back();
      stack.pop_back();
      children.clear();
      walk_page(number, children);
      // The leftmost child is walked first.
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    sorted_once(rows_.found, true);
    sorted_once(rows_.named, false);
    return std::move(rows_);
  }

 private:
  // Sorts the row numbers and keeps each once; a tree that named one twice is not whole.
  void sorted_once(std::vector<std::int64_t>& rows, bool judge) {
    std::ranges::sort(rows);
    const auto end = std::unique(rows.begin(), rows.end());
    if (judge && end != rows.end()) rows_.whole = false;
    rows.erase(end, rows.end());
  }

  void unreadable() {
    rows_.whole = false;
    ++rows_.unreadable_pages;
  }

  std::size_t two(std::string_view page, std::size_t at) const {
    return std::size_t{static_cast<unsigned char>(page[at])} << 8 |
           static_cast<unsigned char>(page[at + 1]);
  }

  void walk_page(std::uint32_t number, std::vector<std::uint32_t>& children) {
    if (number == 0 || number > db_.page_count()) return unreadable();
    if (seen_[number]) {
      // A page reached twice: a damaged page points where another does.
      rows_.whole = false;
      return;
    }
    seen_[number] = true;
    const std::string_view page = db_.read(number, page_);
    if (page.empty()) return unreadable();
    const std::string_view usable = page.substr(0, usable_);
    const std::size_t header = number == 1 ? kHeaderBytes : 0;
    const auto kind = static_cast<unsigned char>(usable[header]);
    const bool interior = kind == (table_ ? kTableInterior : kIndexInterior);
    if (!interior && kind != (table_ ? kTableLeaf : kIndexLeaf)) return unreadable();
    const std::size_t cells = two(usable, header + 3);
    const std::size_t pointers = header + (interior ? 12 : 8);
    if (pointers + 2 * cells > usable.size()) return unreadable();
    for (std::size_t i = 0; i < cells; ++i) {
      const std::size_t at = two(usable, pointers + 2 * i);
      if (at < pointers + 2 * cells || at >= usable.size() ||
          !(table_ ? table_cell(usable, at, interior, children)
                   : index_cell(usable, at, interior, children))) {
        rows_.whole = false;
      }
    }
    if (interior) children.push_back(big_endian(bytes_of(usable) + header + 8));
  }

  // Reads a cell of a table page; false when it cannot be read whole.
  bool table_cell(std::string_view page, std::size_t at, bool interior,
                  std::vector<std::uint32_t>& children) {
    if (interior) {
      if (at + 4 > page.size()) return false;
      children.push_back(big_endian(bytes_of(page) + at));
      return true;
    }
    std::uint64_t size = 0;
    std::uint64_t row = 0;
    if (!sqlite::read_varint(page, at, size) || !sqlite::read_varint(page, at, row)) return false;
    rows_.found.push_back(static_cast<std::int64_t>(row));
    // Only the record's header is read, which lies in the part of the payload on this page.
    const std::uint64_t largest = page.size() - 35;
    const std::uint64_t local = size <= largest ? size : local_part(size, page.size(), largest);
    if (at + local > page.size()) return false;
    if (!whole_record(page.substr(at, local), size, nullptr)) return false;
    rows_.named.push_back(static_cast<std::int64_t>(row));
    return true;
  }

  // Reads a cell of an index page, an entry with the payload spilling to overflow pages when it
  // does not fit; false when it cannot be read whole.
  bool index_cell(std::string_view page, std::size_t at, bool interior,
                  std::vector<std::uint32_t>& children) {
    if (interior) {
      if (at + 4 > page.size()) return false;
      children.push_back(big_endian(bytes_of(page) + at));
      at += 4;
    }
    std::uint64_t size = 0;
    if (!sqlite::read_varint(page, at, size)) return false;
    const std::uint64_t largest = (page.size() - 12) * 64 / 255 - 23;
    const std::uint64_t local = size <= largest ? size : local_part(size, page.size(), largest);
    if (at + local + (local < size ? 4 : 0) > page.size()) return false;
    std::string_view record = page.substr(at, local);
    if (local < size) {
      if (!spilled(record, big_endian(bytes_of(page) + at + local), size, page.size())) {
        return false;
      }
      record = payload_;
    }
    std::int64_t row = 0;
    if (!whole_record(record, size, &row)) return false;
    rows_.found.push_back(row);
    rows_.named.push_back(row);
    if (first_texts_) keep_first_text(record, row);
    return true;
  }

  // Keeps the first value of a whole record, when it is text.
  void keep_first_text(std::string_view record, std::int64_t row) {
    std::size_t at = 0;
    std::uint64_t header = 0;
    std::uint64_t type = 0;
    (void)sqlite::read_varint(record, at, header);
    (void)sqlite::read_varint(record, at, type);
    if (type < 13 || type % 2 == 0) return;
    rows_.first_texts.emplace_back(row, record.substr(header, (type - 13) / 2));
  }

  // How much of a payload of `size` bytes, larger than `largest`, a page of `usable` bytes keeps.
  static std::uint64_t local_part(std::uint64_t size, std::uint64_t usable, std::uint64_t largest) {
    const std::uint64_t smallest = (usable - 12) * 32 / 255 - 23;
    const std::uint64_t local = smallest + (size - smallest) % (usable - 4);
    return local <= largest ? local : smallest;
  }

  // The whole payload into `payload_`: the part on the page, then the overflow pages from
  // `next` on.
  bool spilled(std::string_view local, std::uint32_t next, std::uint64_t size, std::size_t usable) {
    // No payload is larger than the file.
    if (size > std::uint64_t{db_.page_count()} * usable) return false;
    payload_.assign(local);
    while (payload_.size() < size) {
      if (next == 0 || next > db_.page_count()) return false;
      const std::string_view page = db_.read(next, overflow_);
      if (page.size() < usable) return false;
      const std::size_t take =
          std::min<std::uint64_t>(size - payload_.size(), usable - std::size_t{4});
      payload_.append(page.substr(4, take));
      next = big_endian(bytes_of(page));
    }
    return true;
  }

  // The number of bytes a value of a serial type takes; nothing for the types no record holds.
  static std::optional<std::uint64_t> value_size(std::uint64_t type) {
    static constexpr std::array<std::uint64_t, 10> kSizes = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type < kSizes.size()) return kSizes[type];
    if (type < 12) return std::nullopt;
    return (type - 12) / 2;
  }

  // Whether `record` (a payload of `size` bytes, at least its header) is a whole record of the
  // tree's columns. For an index, its last value is the row number, put in `row`.
  bool whole_record(std::string_view record, std::uint64_t size, std::int64_t* row) const {
    std::size_t at = 0;
    std::uint64_t header = 0;
    if (!sqlite::read_varint(record, at, header) || header > record.size() || header > size) {
      return false;
    }
    std::uint64_t body = 0;
    int values = 0;
    std::uint64_t last_type = 0;
    std::uint64_t last_at = 0;
    while (at < header) {
      std::uint64_t type = 0;
      if (!sqlite::read_varint(record.substr(0, header), at, type)) return false;
      const auto bytes = value_size(type);
      if (!bytes || *bytes > size || ++values > columns_) return false;
      last_type = type;
      last_at = header + body;
      body += *bytes;
      if (body > size) return false;
    }
    if (header + body != size || values < 1) return false;
    if (row == nullptr) return true;
    // An index entry holds every one of its values, the row number last.
    if (values != columns_ || last_type == 0 || last_type == 7 || last_type > 9) return false;
    if (last_type >= 8) {
      *row = static_cast<std::int64_t>(last_type - 8);
      return true;
    }
    const std::uint64_t bytes = *value_size(last_type);
    if (last_at + bytes > record.size()) return false;
    std::uint64_t value = static_cast<unsigned char>(record[last_at]) & 0x80U ? ~std::uint64_t{0} : 0;
    for (std::uint64_t i = 0; i < bytes; ++i) {
      value = value << 8 | static_cast<unsigned char>(record[last_at + i]);
    }
    *row = static_cast<std::int64_t>(value);
    return true;
  }

  const DatabasePages& db_;
  const bool table_;
  const int columns_;
  const bool first_texts_;
  std::size_t usable_ = 0;
  std::vector<bool> seen_;
  // Buffers reused from page to page: the page being read, an overflow page, an entry's payload.
  std::string page_;
  std::string overflow_;
  std::string payload_;
  TreeRows rows_;
};

}  // namespace

std::optional<DatabasePages> DatabasePages::open(const std::filesystem::path& db_path) {
  DatabasePages db;
  off_t size = 0;
  auto fd = open_plain(db_path, size);
  if (!fd) return std::nullopt;
  db.db_ = std::move(*fd);
  std::filesystem::path wal_path = db_path;
  wal_path += "-wal";
  off_t wal_size = 0;
  Log log;
  if (auto wal = open_plain(wal_path, wal_size)) {
    log = read_log(wal->get(), wal_size);
    if (log.page_size != 0) db.wal_ = std::move(*wal);
  }
  if (log.page_size != 0) {
    db.page_size_ = log.page_size;
    db.page_count_ = log.page_count;
    db.in_log_ = std::move(log.in_log);
  } else {
    std::array<char, kHeaderBytes> header{};
    if (!read_at(db.db_.get(), 0, header.data(), header.size()) ||
        std::string_view(header.data(), kDatabaseMagic.size()) != kDatabaseMagic) {
      return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(header.data()) + kPageSizeAt;
    const std::uint32_t stored = std::uint32_t{p[0]} << 8 | p[1];
    db.page_size_ = stored == 1 ? 65536 : stored;
    if (!valid_page_size(db.page_size_)) return std::nullopt;
  }
  db.db_pages_ = static_cast<std::uint64_t>(size) / db.page_size_;
  if (db.page_count_ == 0) {
    db.page_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(db.db_pages_, UINT32_MAX));
  }
  return db;
}

std::string_view DatabasePages::read(std::uint32_t number, std::string& buffer) const {
  if (number == 0 || number > page_count_) return {};
  buffer.resize(page_size_);
  if (number < in_log_.size() && in_log_[number] != 0) {
    if (!read_at(wal_.get(), static_cast<off_t>(in_log_[number]), buffer.data(), page_size_)) {
      return {};
    }
    return buffer;
  }
  if (number > db_pages_) return {};
  if (!read_at(db_.get(), static_cast<off_t>(std::uint64_t{number - 1} * page_size_),
               buffer.data(), page_size_)) {
    return {};
  }
  return buffer;
}

TreeRows table_rows(const DatabasePages& db, std::uint32_t root, int columns) {
  return TreeWalk(db, true, columns).run(root);
}

TreeRows index_rows(const DatabasePages& db, std::uint32_t root, int columns, bool first_texts) {
  return TreeWalk(db, false, columns, first_texts).run(root);
}

}  // namespace corvane::index::pages
