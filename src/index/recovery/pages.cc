#include "index/recovery/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "index/log_format.h"
#include "index/sqlite.h"
#include "store/open_beneath.h"

namespace corvane::index::pages {
namespace {

constexpr std::string_view kDatabaseMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderBytes = 100;
// Offsets in the database header.
constexpr std::size_t kPageSizeAt = 16;
constexpr std::size_t kWriteVersionAt = 18;
constexpr std::size_t kReadVersionAt = 19;
constexpr std::size_t kReservedAt = 20;
constexpr std::size_t kChangeCounterAt = 24;
constexpr std::size_t kPageCountAt = 28;
constexpr std::size_t kSchemaFormatAt = 44;
constexpr std::size_t kTextEncodingAt = 56;
constexpr std::size_t kVersionValidForAt = 92;
// SQLite refuses pages with fewer usable bytes.
constexpr std::uint32_t kLeastUsable = 480;

// The log's header and each frame's header; the log's magic number tells the byte order of its
// checksums by its lowest bit (1: big-endian).
using wal::kFrameHeaderBytes;
constexpr std::size_t kWalHeaderBytes = wal::kHeaderBytes;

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

bool valid_page_size(std::uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// A database file or its log, open for reading, with its size.
struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
};

// Takes the descriptor `fd` over, with the file's size, when it is a regular file's; closes it
// otherwise.
std::optional<OpenFile> owned_if_regular_file(int fd) {
  if (fd < 0) return std::nullopt;
  Fd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenFile{std::move(owned), static_cast<std::uint64_t>(st.st_size)};
}

// Never waiting on a special file (a FIFO's open waits for a writer without O_NONBLOCK).
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Opens `name` beneath the folder `dir_fd`, itself no link.
std::optional<OpenFile> open_one_beneath(int dir_fd, const std::string& name) {
  auto fd = store::open_beneath(dir_fd, name.c_str(), kReadFlags);
  return fd ? owned_if_regular_file(fd->release()) : std::nullopt;
}

// Opens the file at `path`, never through a link in its place.
std::optional<OpenFile> open_one(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), kReadFlags);
  } while (fd < 0 && errno == EINTR);
  return owned_if_regular_file(fd);
}

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, std::uint64_t offset, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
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

// What the log holds: its header, where the newest committed copy of each page starts, and the
// size in pages the last committed transaction gave the database (0: no transaction).
struct Log {
  LogFields fields;
  std::unordered_map<std::uint32_t, std::uint64_t> in_log;
  std::uint32_t page_count = 0;
};

// Reads the log's header, and with `frames` its committed frames. Every frame is checked against
// the log's real size before it is read; the pages held grow with the frames the file holds. The
// frames of a log of another format version are read as this version lays them out: SQLite never
// reads such a log, but what it may hold is not taken for nothing.
Log read_log(const OpenFile& file, bool frames) {
  Log log;
  log.fields.present = true;
  log.fields.size = file.size;
  std::array<unsigned char, kWalHeaderBytes> head{};
  if (file.size < kWalHeaderBytes ||
      !read_at(file.fd.get(), 0, reinterpret_cast<char*>(head.data()), head.size())) {
    return log;
  }
  const std::uint32_t magic = big_endian(head.data());
  const std::uint32_t page_size = big_endian(head.data() + 8);
  log.fields.magic = magic;
  log.fields.format_version = big_endian(head.data() + 4);
  log.fields.page_size = page_size;
  Checksum sum{(magic & 1U) != 0};
  sum.add(head.data(), 24);
  log.fields.header_intact = sum.matches(head.data() + 24);
  if (!wal::is_magic(magic) || !valid_page_size(page_size) || !log.fields.header_intact ||
      !frames) {
    return log;
  }

  std::string frame(kFrameHeaderBytes + page_size, '\0');
  const auto* bytes = bytes_of(frame);
  // Frames of the transaction not yet ended: page number and where its content starts.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> open;
  std::uint64_t count = 0;
  for (std::uint64_t at = kWalHeaderBytes; frame.size() <= file.size - at; at += frame.size()) {
    if (!read_at(file.fd.get(), at, frame.data(), frame.size())) break;
    if (!std::equal(bytes + 8, bytes + 16, head.begin() + 16)) break;
    sum.add(bytes, 8);
    sum.add(bytes + kFrameHeaderBytes, page_size);
    if (!sum.matches(bytes + 16)) break;
    const std::uint32_t page = big_endian(bytes);
    if (page == 0) break;
    ++count;
    open.emplace_back(page, at + kFrameHeaderBytes);
    if (const std::uint32_t committed = big_endian(bytes + 4); committed != 0) {
      for (const auto& [number, content] : open) log.in_log[number] = content;
      open.clear();
      log.page_count = committed;
      log.fields.committed_frames = count;
    }
  }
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
        usable_(db.usable_size()),
        seen_(static_cast<std::size_t>(std::min<std::uint64_t>(db.page_count(), db.file_pages())) +
              1) {}

  TreeRows run(std::uint32_t root) {
    if (usable_ < kLeastUsable) {
      unreadable();
      return std::move(rows_);
    }
    // Each page is put on the stack once at most: the stack holds no more pages than the file.
    std::vector<std::uint32_t> stack;
    visit(root, stack);
    std::vector<std::uint32_t> children;
    while (!stack.empty()) {
      const std::uint32_t number = stack.back();
      stack.pop_back();
      children.clear();
      walk_page(number, children);
      // The leftmost child is walked first.
      for (auto child = children.rbegin(); child != children.rend(); ++child) visit(*child, stack);
    }
    sorted_once(rows_.found, true);
    sorted_once(rows_.named, false);
    // The largest room of each row, first among those of its number.
    std::ranges::sort(rows_.rooms, [](const PayloadRoom& a, const PayloadRoom& b) {
      return a.row < b.row || (a.row == b.row && a.bytes > b.bytes);
    });
    const auto twice = std::ranges::unique(rows_.rooms, {}, &PayloadRoom::row);
    rows_.rooms.erase(twice.begin(), twice.end());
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

  // Marks page `number` as used; false when the file and its log hold no such page, or it is used
  // already (a damaged page points where another does, or a chain loops). What is marked grows
  // with the pages the files hold, not with the numbers read.
  bool take(std::uint32_t number) {
    if (!db_.has_page(number)) return false;
    if (number < seen_.size()) {
      if (seen_[number]) return false;
      seen_[number] = true;
      return true;
    }
    return seen_in_log_.insert(number).second;
  }

  // Puts a child page on the stack, once.
  void visit(std::uint32_t number, std::vector<std::uint32_t>& stack) {
    if (!db_.has_page(number)) return unreadable();
    if (!take(number)) {
      rows_.whole = false;
      return;
    }
    stack.push_back(number);
  }

  static std::size_t two(std::string_view page, std::size_t at) {
    return std::size_t{static_cast<unsigned char>(page[at])} << 8 |
           static_cast<unsigned char>(page[at + 1]);
  }

  void walk_page(std::uint32_t number, std::vector<std::uint32_t>& children) {
    page_texts_ = rows_.first_texts.size();
    const std::string_view page = db_.read(number, page_);
    if (page.empty()) return unreadable();
    const std::size_t header = number == 1 ? kHeaderBytes : 0;
    const auto kind = static_cast<unsigned char>(page[header]);
    const bool interior = kind == (table_ ? kTableInterior : kIndexInterior);
    if (!interior && kind != (table_ ? kTableLeaf : kIndexLeaf)) return unreadable();
    const std::size_t cells = two(page, header + 3);
    const std::size_t pointers = header + (interior ? 12 : 8);
    if (pointers + 2 * cells > page.size()) return unreadable();
    for (std::size_t i = 0; i < cells; ++i) {
      // A cell lies after the pointers and within the page; SQLite reads cells up to the page's
      // end, the reserved bytes included.
      const std::size_t at = two(page, pointers + 2 * i);
      if (at < pointers + 2 * cells || at >= page.size() ||
          !(table_ ? table_cell(page, at, interior, children)
                   : index_cell(page, at, interior, children))) {
        rows_.whole = false;
      }
    }
    if (interior) children.push_back(big_endian(bytes_of(page) + header + 8));
  }

  // How much of a payload of `size` bytes a page keeps, payloads up to `largest` bytes whole.
  std::uint64_t local_part(std::uint64_t size, std::uint64_t largest) const {
    if (size <= largest) return size;
    const std::uint64_t smallest = (usable_ - 12) * 32 / 255 - 23;
    const std::uint64_t local = smallest + (size - smallest) % (usable_ - 4);
    return local <= largest ? local : smallest;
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
    std::uint64_t number = 0;
    if (!sqlite::read_varint(page, at, size) || !sqlite::read_varint(page, at, number)) {
      return false;
    }
    const auto row = static_cast<std::int64_t>(number);
    rows_.found.push_back(row);
    // Only the record's header is read, which lies in the part of the payload on this page, and
    // the chain of the rest is followed for its length alone.
    const std::uint64_t local = local_part(size, usable_ - 35);
    if (local > page.size() - at) return false;
    std::uint64_t room = size;
    if (local < size) {
      room = local;
      if (4 <= page.size() - at - local) {
        room += (usable_ - 4) * chain_length(big_endian(bytes_of(page) + at + local));
      }
    }
    rows_.rooms.push_back({row, room});
    const std::string_view record = page.substr(at, local);
    if (!whole_record(record, size, nullptr)) return false;
    rows_.named.push_back(row);
    if (first_texts_) keep_first_text(record, row);
    return true;
  }

  // The pages of the overflow chain from page `first` on, each counted once: up to a next page of
  // 0 or past the database's pages (where SQLite stops, as damage), or back to a page the chain
  // went through. A page past the file that its log does not hold either reads as zeros, as
  // SQLite reads it, and ends the chain. What is known of each page is kept, so that a page is
  // read once in a walk, however many chains lead through it.
  std::uint64_t chain_length(std::uint32_t first) {
    constexpr std::uint64_t kOnThisChain = ~std::uint64_t{0};
    chain_.clear();
    std::uint64_t after = 0;
    for (std::uint32_t at = first; at != 0 && at <= db_.page_count();) {
      const auto [known, added] = chain_lengths_.try_emplace(at, kOnThisChain);
      if (!added) {
        if (known->second != kOnThisChain) {
          after = known->second;
          break;
        }
        // Back to a page of this chain: from it on, the pages go round.
        const auto round = std::ranges::find(chain_, at);
        after = static_cast<std::uint64_t>(chain_.end() - round);
        for (auto p = round; p != chain_.end(); ++p) chain_lengths_[*p] = after;
        chain_.erase(round, chain_.end());
        break;
      }
      chain_.push_back(at);
      at = db_.leading_number(at);
    }
    for (auto p = chain_.rbegin(); p != chain_.rend(); ++p) chain_lengths_[*p] = ++after;
    return after;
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
    const std::uint64_t local = local_part(size, (usable_ - 12) * 64 / 255 - 23);
    if (local + (local < size ? 4 : 0) > page.size() - at) return false;
    std::string_view record = page.substr(at, local);
    if (local < size) {
      if (!spilled(record, big_endian(bytes_of(page) + at + local), size)) return false;
      record = payload_;
    }
    std::int64_t row = 0;
    if (!whole_record(record, size, &row)) return false;
    rows_.found.push_back(row);
    rows_.named.push_back(row);
    if (first_texts_) keep_first_text(record, row);
    return true;
  }

  // Keeps the first value of a whole record, when it is text, and whether it sorts after the one
  // kept before it on the same page.
  void keep_first_text(std::string_view record, std::int64_t row) {
    std::size_t at = 0;
    std::uint64_t header = 0;
    std::uint64_t type = 0;
    if (!sqlite::read_varint(record, at, header) || !sqlite::read_varint(record, at, type)) return;
    if (type < 13 || type % 2 == 0 || header > record.size()) return;
    const std::uint64_t length = (type - 13) / 2;
    if (length > record.size() - header) return;
    FirstText entry{row, std::string(record.substr(header, length))};
    // A table's rows sort by their numbers, not by their texts.
    if (!table_ && page_texts_ < rows_.first_texts.size()) {
      FirstText& before = rows_.first_texts.back();
      if (entry.text < before.text || (entry.text == before.text && entry.row < before.row)) {
        before.in_order = false;
        entry.in_order = false;
      }
    }
    rows_.first_texts.push_back(std::move(entry));
  }

  // The whole payload into `payload_`: the part on the page, then the overflow pages from `next`
  // on, each page taken once (a chain that loops, or leads into a page used elsewhere, breaks).
  bool spilled(std::string_view local, std::uint32_t next, std::uint64_t size) {
    const std::uint64_t per_page = usable_ - 4;
    // No payload is larger than the pages there are.
    if ((size - local.size()) / per_page > db_.pages_held()) return false;
    payload_.assign(local);
    while (payload_.size() < size) {
      if (!take(next)) return false;
      const std::string_view page = db_.read(next, overflow_);
      if (page.size() < usable_) return false;
      const std::size_t more = std::min<std::uint64_t>(size - payload_.size(), per_page);
      payload_.append(page.substr(4, more));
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
    const std::string_view types = record.substr(0, header);
    std::uint64_t body = 0;
    int values = 0;
    std::uint64_t last_type = 0;
    std::uint64_t last_at = 0;
    while (at < header) {
      std::uint64_t type = 0;
      if (!sqlite::read_varint(types, at, type)) return false;
      const auto bytes = value_size(type);
      if (!bytes || ++values > columns_) return false;
      // The values so far and this one within the payload, without overflow.
      if (*bytes > size - header - body) return false;
      last_type = type;
      last_at = header + body;
      body += *bytes;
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
    if (last_at > record.size() || bytes > record.size() - last_at) return false;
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
  const std::uint64_t usable_;
  // The pages used so far, by the tree or by an overflow chain: those of the file, and those only
  // the log holds.
  std::vector<bool> seen_;
  std::unordered_set<std::uint32_t> seen_in_log_;
  // The pages of the overflow chains of a table's rows followed so far, with the length of the
  // chain from each on; and the pages of the chain being followed.
  std::unordered_map<std::uint32_t, std::uint64_t> chain_lengths_;
  std::vector<std::uint32_t> chain_;
  // Buffers reused from page to page: the page being read, an overflow page, an entry's payload.
  std::string page_;
  std::string overflow_;
  std::string payload_;
  // Where the texts of the page being read start among those kept.
  std::size_t page_texts_ = 0;
  TreeRows rows_;
};

}  // namespace

HeaderFields header_fields(std::string_view first) {
  HeaderFields out;
  if (first.size() < kHeaderBytes || !first.starts_with(kDatabaseMagic)) return out;
  const auto* p = bytes_of(first);
  out.database = true;
  const std::uint32_t stored = std::uint32_t{p[kPageSizeAt]} << 8 | p[kPageSizeAt + 1];
  out.page_size = stored == 1 ? 65536 : stored;
  out.page_size_valid = valid_page_size(out.page_size);
  out.write_version = p[kWriteVersionAt];
  out.read_version = p[kReadVersionAt];
  out.reserved = p[kReservedAt];
  out.page_count = big_endian(p + kPageCountAt);
  out.page_count_valid =
      out.page_count != 0 && big_endian(p + kChangeCounterAt) == big_endian(p + kVersionValidForAt);
  out.schema_format = big_endian(p + kSchemaFormatAt);
  out.text_encoding = big_endian(p + kTextEncodingAt);
  return out;
}


namespace {

// A database file and its log as SQLite reads them: the first page it reads (the log's newest
// committed copy when the log holds one, else the file's), the page size that page gives, whether
// the log's pages count, and how many pages there are.
struct Layout {
  HeaderFields header;
  Log log;
  bool log_applied = false;
  // Where the newest committed copy of each page starts in a log that is not applied.
  std::unordered_map<std::uint32_t, std::uint64_t> not_applied;
  std::uint64_t file_pages = 0;
  std::uint32_t page_count = 0;
};

std::optional<Layout> layout_of(const OpenFile& db, const std::optional<OpenFile>& wal,
                                bool log_of_empty_file = false) {
  Layout out;
  std::array<char, kHeaderBytes> bytes{};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(db.size, kHeaderBytes));
  const HeaderFields own = read_at(db.fd.get(), 0, bytes.data(), n)
                               ? header_fields(std::string_view(bytes.data(), n))
                               : HeaderFields{};
  // SQLite sets a log beside an empty file aside unread.
  if (wal && (db.size > 0 || log_of_empty_file)) out.log = read_log(*wal, true);
  const std::uint32_t log_page_size = out.log.fields.page_size;
  // SQLite refuses a log of another format version.
  if (out.log.fields.format_version == wal::kFormat && !out.log.in_log.empty()) {
    if (const auto first = out.log.in_log.find(1); first != out.log.in_log.end()) {
      std::string page(log_page_size, '\0');
      const HeaderFields copy = read_at(wal->fd.get(), first->second, page.data(), page.size())
                                    ? header_fields(page)
                                    : HeaderFields{};
      // A first page that gives another page size than its log's: the log is not this file's.
      if (copy.database && copy.page_size_valid && copy.page_size == log_page_size) {
        out.header = copy;
        out.log_applied = true;
      }
    } else if (own.database && own.page_size_valid && own.page_size == log_page_size) {
      out.header = own;
      out.log_applied = true;
    }
  }
  if (!out.log_applied) {
    if (!own.database || !own.page_size_valid) return std::nullopt;
    out.header = own;
    out.not_applied = std::move(out.log.in_log);
    out.log.in_log.clear();
  }
  out.log.fields.matches_file = out.log_applied;
  const std::uint64_t page_size = out.header.page_size;
  out.file_pages = (db.size + page_size - 1) / page_size;
  // As SQLite counts them: the size the log's last transaction gave, else the file's; the
  // header's when it is valid and no larger.
  std::uint64_t count = out.file_pages;
  std::uint64_t largest_in_log = 0;
  if (out.log_applied) {
    if (out.log.page_count != 0) count = out.log.page_count;
    for (const auto& [number, at] : out.log.in_log) {
      largest_in_log = std::max<std::uint64_t>(largest_in_log, number);
    }
  }
  if (out.header.page_count_valid) count = std::min<std::uint64_t>(count, out.header.page_count);
  count = std::min(count, std::max(out.file_pages, largest_in_log));
  out.page_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
  return out;
}

// The file and its log: beneath a folder, or by path.
struct Files {
  std::optional<OpenFile> db;
  std::optional<OpenFile> wal;
};

Files files_beneath(int dir_fd, std::string_view name) {
  const std::string db(name);
  return Files{open_one_beneath(dir_fd, db), open_one_beneath(dir_fd, wal::log_of(db))};
}

Files files_at(const std::filesystem::path& db_path) {
  std::filesystem::path log = db_path;
  log += wal::kLogSuffix;
  return Files{open_one(db_path), open_one(log)};
}

Inspection inspect_files(Files files) {
  Inspection out;
  if (files.db) {
    out.present = true;
    out.size = files.db->size;
    std::array<char, kHeaderBytes> bytes{};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size, kHeaderBytes));
    if (read_at(files.db->fd.get(), 0, bytes.data(), n)) {
      out.header = header_fields(std::string_view(bytes.data(), n));
    }
  }
  if (!files.wal) return out;
  if (files.db) {
    if (auto layout = layout_of(*files.db, files.wal)) {
      out.log = layout->log.fields;
      return out;
    }
  }
  out.log = read_log(*files.wal, true).fields;
  return out;
}

}  // namespace

Inspection inspect(int dir_fd, std::string_view name) {
  return inspect_files(files_beneath(dir_fd, name));
}

Inspection inspect(const std::filesystem::path& db_path) {
  return inspect_files(files_at(db_path));
}

namespace {

// The pieces `DatabasePages::from` takes.
template <class Make>
std::optional<DatabasePages> pages_of(Files files, Make make) {
  if (!files.db) return std::nullopt;
  OpenFile wal = files.wal ? std::move(*files.wal) : OpenFile{};
  return make(std::move(files.db->fd), files.db->size, std::move(wal.fd), wal.size);
}

}  // namespace

std::optional<DatabasePages> DatabasePages::open(int dir_fd, std::string_view name,
                                                 LogOfEmptyFile empty) {
  return pages_of(files_beneath(dir_fd, name),
                  [&](Fd db, std::uint64_t db_size, Fd wal, std::uint64_t wal_size) {
                    return from(std::move(db), db_size, std::move(wal), wal_size, empty);
                  });
}

std::optional<DatabasePages> DatabasePages::open(const std::filesystem::path& db_path) {
  return pages_of(files_at(db_path),
                  [](Fd db, std::uint64_t db_size, Fd wal, std::uint64_t wal_size) {
                    return from(std::move(db), db_size, std::move(wal), wal_size);
                  });
}

std::optional<DatabasePages> DatabasePages::from(Fd db_fd, std::uint64_t db_size, Fd wal_fd,
                                                 std::uint64_t wal_size, LogOfEmptyFile empty) {
  OpenFile db{std::move(db_fd), db_size};
  std::optional<OpenFile> wal;
  if (wal_fd.valid()) wal = OpenFile{std::move(wal_fd), wal_size};
  auto layout = layout_of(db, wal, empty == LogOfEmptyFile::Read);
  if (!layout) return std::nullopt;
  DatabasePages out;
  out.db_ = std::move(db.fd);
  out.db_size_ = db.size;
  if (layout->log_applied) out.wal_ = std::move(wal->fd);
  if (!layout->not_applied.empty()) {
    out.unapplied_wal_ = std::move(wal->fd);
    out.unapplied_page_size_ = layout->log.fields.page_size;
    out.not_in_file_ = std::move(layout->not_applied);
  }
  out.page_size_ = layout->header.page_size;
  out.usable_size_ = out.page_size_ - std::min<std::uint32_t>(layout->header.reserved, out.page_size_);
  out.page_count_ = layout->page_count;
  out.file_pages_ = layout->file_pages;
  out.in_log_ = std::move(layout->log.in_log);
  for (const auto& [number, at] : out.in_log_) {
    if (number > out.file_pages_ && number <= out.page_count_) ++out.log_only_pages_;
  }
  return out;
}

bool DatabasePages::has_page(std::uint32_t number) const {
  if (number == 0 || number > page_count_) return false;
  return number <= file_pages_ || in_log_.contains(number);
}

std::string_view DatabasePages::read(std::uint32_t number, std::string& buffer) const {
  if (number == 0 || number > page_count_) return {};
  buffer.resize(page_size_);
  if (const auto copy = in_log_.find(number); copy != in_log_.end()) {
    if (!read_at(wal_.get(), copy->second, buffer.data(), page_size_)) return {};
    return buffer;
  }
  if (number > file_pages_) return {};
  // The last page of a file cut short reads as SQLite reads it: what there is, then zeros.
  const std::uint64_t at = std::uint64_t{number - 1} * page_size_;
  const auto there = static_cast<std::size_t>(std::min<std::uint64_t>(db_size_ - at, page_size_));
  if (!read_at(db_.get(), at, buffer.data(), there)) return {};
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(there), buffer.end(), '\0');
  return buffer;
}

bool DatabasePages::log_holds_more() const {
  if (not_in_file_.empty()) return false;
  if (unapplied_page_size_ != page_size_) return true;
  std::string logged(page_size_, '\0');
  std::string own(page_size_, '\0');
  for (const auto& [number, at] : not_in_file_) {
    if (number > file_pages_ || !read_at(unapplied_wal_.get(), at, logged.data(), page_size_)) {
      return true;
    }
    const std::uint64_t from = std::uint64_t{number - 1} * page_size_;
    const auto there =
        static_cast<std::size_t>(std::min<std::uint64_t>(db_size_ - from, page_size_));
    if (!read_at(db_.get(), from, own.data(), there)) return true;
    std::fill(own.begin() + static_cast<std::ptrdiff_t>(there), own.end(), '\0');
    // The header of the first page says how the file is laid out, and holds no row.
    const std::size_t rows_from = number == 1 ? kHeaderBytes : 0;
    if (std::string_view(logged).substr(rows_from) != std::string_view(own).substr(rows_from)) {
      return true;
    }
  }
  return false;
}

std::uint32_t DatabasePages::leading_number(std::uint32_t number) const {
  if (number == 0 || number > page_count_) return 0;
  std::array<unsigned char, 4> bytes{};
  auto* const out = reinterpret_cast<char*>(bytes.data());
  if (const auto copy = in_log_.find(number); copy != in_log_.end()) {
    return read_at(wal_.get(), copy->second, out, bytes.size()) ? big_endian(bytes.data()) : 0;
  }
  // Past the file's end, a page reads as zeros.
  if (number > file_pages_) return 0;
  const std::uint64_t at = std::uint64_t{number - 1} * page_size_;
  const auto there = static_cast<std::size_t>(std::min<std::uint64_t>(db_size_ - at, bytes.size()));
  return read_at(db_.get(), at, out, there) ? big_endian(bytes.data()) : 0;
}

TreeRows table_rows(const DatabasePages& db, std::uint32_t root, int columns, bool first_texts) {
  return TreeWalk(db, true, columns, first_texts).run(root);
}

TreeRows index_rows(const DatabasePages& db, std::uint32_t root, int columns, bool first_texts) {
  return TreeWalk(db, false, columns, first_texts).run(root);
}

}  // namespace corvane::index::pages
