#include "index/log_pairing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/fd.h"

namespace corvane::index::sqlite {
namespace {

// The map's header: two copies of 48 bytes, then the checkpoint's record, whose first word is the
// count of frames in the database file. In the byte order of the machine that wrote it.
constexpr std::size_t kHeaderCopy = 48;
constexpr std::size_t kFoldedAt = 96;
constexpr std::size_t kMapHeaderBytes = 136;
// In each copy: whether it is initialised, the page size, the frames, the salts, the checksum
// (over the 40 bytes before it).
constexpr std::size_t kInitAt = 12;
constexpr std::size_t kPageSizeAt = 14;
constexpr std::size_t kFramesAt = 16;
constexpr std::size_t kSaltsAt = 32;
constexpr std::size_t kChecksumAt = 40;

constexpr std::size_t kLogHeaderBytes = 32;
constexpr std::size_t kLogSaltsAt = 16;
constexpr std::size_t kFrameHeaderBytes = 24;

template <class T>
T native_at(const unsigned char* bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

std::uint32_t big_endian_at(const unsigned char* bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// The record: the database file and the log file, each as device and inode, in fields of a fixed
// width, so that a record written anew over an older one always covers it whole.
constexpr std::size_t kRecordBytes = 91;

std::string record_text(FileId db, FileId log) {
  return fmt::format("db {:020} {:020}\nlog {:020} {:020}\n", static_cast<std::uint64_t>(db.dev),
                     static_cast<std::uint64_t>(db.ino), static_cast<std::uint64_t>(log.dev),
                     static_cast<std::uint64_t>(log.ino));
}

struct Record {
  FileId db;
  FileId log;
};

// The record as the program writes it; nothing for anything else (a planted file, a torn read).
std::optional<Record> parse_record(std::string_view text) {
  if (text.size() != kRecordBytes) return std::nullopt;
  const auto number = [&](std::size_t at, auto& out) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 20, v);
    if (ec != std::errc() || end != text.data() + at + 20) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return static_cast<std::uint64_t>(out) == v;
  };
  Record r;
  if (!text.starts_with("db ") || text[23] != ' ' || text[44] != '\n' ||
      text.substr(45, 4) != "log " || text[69] != ' ' || text[90] != '\n' || !number(3, r.db.dev) ||
      !number(24, r.db.ino) || !number(49, r.log.dev) || !number(70, r.log.ino)) {
    return std::nullopt;
  }
  return r;
}

std::optional<Record> read_record(int folder, std::string_view log_name) {
  const std::string name = owner_record_name(log_name);
  const Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[kRecordBytes + 1];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  return parse_record(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<MapHeader> map_header(const volatile unsigned char* mapped) {
  if (mapped == nullptr) return std::nullopt;
  // Other processes write the header while this one reads it: SQLite writes the second copy, then
  // the first, and a reader that finds them alike has one that was whole.
  unsigned char bytes[kMapHeaderBytes];
  for (std::size_t i = 0; i < kHeaderCopy; ++i) bytes[i] = mapped[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = kHeaderCopy; i < kMapHeaderBytes; ++i) bytes[i] = mapped[i];
  if (std::memcmp(bytes, bytes + kHeaderCopy, kHeaderCopy) != 0 || bytes[kInitAt] != 1) {
    return std::nullopt;
  }
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (std::size_t at = 0; at < kChecksumAt; at += 8) {
    s1 += native_at<std::uint32_t>(bytes, at) + s2;
    s2 += native_at<std::uint32_t>(bytes, at + 4) + s1;
  }
  if (s1 != native_at<std::uint32_t>(bytes, kChecksumAt) ||
      s2 != native_at<std::uint32_t>(bytes, kChecksumAt + 4)) {
    return std::nullopt;
  }
  MapHeader h;
  h.frames = native_at<std::uint32_t>(bytes, kFramesAt);
  h.folded = native_at<std::uint32_t>(bytes, kFoldedAt);
  // 1 stands for 65,536.
  const auto size = native_at<std::uint16_t>(bytes, kPageSizeAt);
  h.page_size = (size & 0xfe00U) + ((size & 1U) << 16);
  std::memcpy(h.salts.data(), bytes + kSaltsAt, h.salts.size());
  return h;
}

std::optional<Salts> log_salts(int fd) {
  unsigned char header[kLogHeaderBytes];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  if ((big_endian_at(header, 0) & ~1U) != 0x377f0682U) return std::nullopt;
  Salts salts;
  std::memcpy(salts.data(), header + kLogSaltsAt, salts.size());
  return salts;
}

std::uint64_t log_bytes(std::uint32_t frames, std::uint32_t page_size) {
  return kLogHeaderBytes + std::uint64_t{frames} * (kFrameHeaderBytes + page_size);
}

bool holds_unfolded(const MapHeader& map, std::uint64_t size, const std::optional<Salts>& salts) {
  if (map.frames <= map.folded) return true;
  return salts && *salts == map.salts && size >= log_bytes(map.frames, map.page_size);
}

std::string owner_record_name(std::string_view log_name) {
  return std::string(log_name) + "-owner";
}

Owner log_owner(int folder, std::string_view log_name, FileId db, FileId log) {
  const std::optional<Record> r = read_record(folder, log_name);
  if (!r) return Owner::Unknown;
  const bool same_db = r->db == db;
  const bool same_log = r->log == log;
  if (same_db && same_log) return Owner::This;
  if (same_log) return Owner::OtherDatabase;
  if (same_db) return Owner::OtherLog;
  return Owner::Unknown;
}

std::optional<FileId> recorded_database(int folder, std::string_view log_name) {
  const std::optional<Record> r = read_record(folder, log_name);
  if (!r) return std::nullopt;
  return r->db;
}

int claim_log(int folder, std::string_view log_name, FileId db, FileId log, mode_t mode) {
  if (const auto r = read_record(folder, log_name); r && r->db == db && r->log == log) return 0;
  // Written in place: whoever claims a log holds SQLite's write lock on it, and a reader that
  // meets a record half written finds no record, as before any was kept.
  const std::string name = owner_record_name(log_name);
  const Fd fd(::openat(folder, name.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode & 0666));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const std::string text = record_text(db, log);
  if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return errno != 0 ? errno : EIO;
  }
  if (st.st_size > static_cast<off_t>(text.size()) && ::ftruncate(fd.get(), text.size()) != 0) {
    return errno;
  }
  return 0;
}

void remove_owner_record(int folder, std::string_view log_name) {
  ::unlinkat(folder, owner_record_name(log_name).c_str(), 0);
}

}  // namespace corvane::index::sqlite
