#include "index/log_format.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace corvane::index::wal {
namespace {

// The map's header: two copies of 48 bytes, then the checkpoint's record, whose first word is the
// count of frames in the database file. In the byte order of the machine that wrote it.
constexpr std::size_t kHeaderCopy = 48;
constexpr std::size_t kFoldedAt = 96;
constexpr std::size_t kMapHeaderBytes = 136;
// In each copy: whether it is initialised, the page size, the frames, the salts, the checksum
// (over the 40 bytes before it).
constexpr std::size_t kInitAt = 12;
constexpr std::size_t kMapPageSizeAt = 14;
constexpr std::size_t kFramesAt = 16;
constexpr std::size_t kMapSaltsAt = 32;
constexpr std::size_t kChecksumAt = 40;
constexpr std::size_t kDatabasePagesAt = 20;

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

// The map header's checksum over the bytes before it, as SQLite computes it: in the machine's own
// byte order.
std::pair<std::uint32_t, std::uint32_t> header_checksum(const unsigned char* bytes) {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (std::size_t at = 0; at < kChecksumAt; at += 8) {
    s1 += native_at<std::uint32_t>(bytes, at) + s2;
    s2 += native_at<std::uint32_t>(bytes, at + 4) + s1;
  }
  return {s1, s2};
}

}  // namespace

std::string log_of(std::string_view db) { return std::string(db).append(kLogSuffix); }

std::string map_of(std::string_view db) { return std::string(db).append(kMapSuffix); }

std::uint64_t log_bytes(std::uint32_t frames, std::uint32_t page_size) {
  return kHeaderBytes + std::uint64_t{frames} * (kFrameHeaderBytes + page_size);
}

std::optional<Salts> log_salts(int fd) {
  unsigned char header[kHeaderBytes];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  if (!is_magic(big_endian_at(header, 0))) return std::nullopt;
  Salts salts;
  std::memcpy(salts.data(), header + kSaltsAt, salts.size());
  return salts;
}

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
  const auto [s1, s2] = header_checksum(bytes);
  if (s1 != native_at<std::uint32_t>(bytes, kChecksumAt) ||
      s2 != native_at<std::uint32_t>(bytes, kChecksumAt + 4)) {
    return std::nullopt;
  }
  MapHeader h;
  h.frames = native_at<std::uint32_t>(bytes, kFramesAt);
  h.folded = native_at<std::uint32_t>(bytes, kFoldedAt);
  // 1 stands for 65,536.
  const auto size = native_at<std::uint16_t>(bytes, kMapPageSizeAt);
  h.page_size = (size & 0xfe00U) + ((size & 1U) << 16);
  std::memcpy(h.salts.data(), bytes + kMapSaltsAt, h.salts.size());
  return h;
}

bool retire_map(int fd) {
  unsigned char bytes[kMapHeaderBytes];
  if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  const std::optional<MapHeader> header = map_header(bytes);
  if (!header || header->frames == 0) return false;
  // The fold reads the database's size in pages from the header, and refuses as damage one
  // larger than the file, the log and SQLite's locking page together, before it writes a page.
  // Nothing folded: a fold that found every frame folded would have nothing to refuse.
  constexpr std::uint32_t kNoFileHolds = 0xffffffff;
  std::memcpy(bytes + kDatabasePagesAt, &kNoFileHolds, sizeof kNoFileHolds);
  const auto [s1, s2] = header_checksum(bytes);
  std::memcpy(bytes + kChecksumAt, &s1, sizeof s1);
  std::memcpy(bytes + kChecksumAt + 4, &s2, sizeof s2);
  // As SQLite writes it: the second copy first, so that a reader that finds both alike has one
  // that was whole; then the count of frames folded.
  const std::uint32_t none_folded = 0;
  return ::pwrite(fd, bytes, kHeaderCopy, kHeaderCopy) == static_cast<ssize_t>(kHeaderCopy) &&
         ::pwrite(fd, bytes, kHeaderCopy, 0) == static_cast<ssize_t>(kHeaderCopy) &&
         ::pwrite(fd, &none_folded, sizeof none_folded, kFoldedAt) ==
             static_cast<ssize_t>(sizeof none_folded);
}

}  // namespace corvane::index::wal
