#include "index/db_header.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "index/recovery/pages.h"

namespace corvane::index {
namespace {

constexpr std::string_view kDatabaseMagic{"SQLite format 3\0", 16};
// Offsets in the database header: the change counter, the counter value at which the release
// number was written, and the release number.
constexpr std::size_t kChangeCounter = 24;
constexpr std::size_t kVersionValidFor = 92;
constexpr std::size_t kWriterVersion = 96;

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return std::uint32_t{static_cast<unsigned char>(bytes[at + i])};
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

}  // namespace

std::optional<std::uint32_t> last_writer_version(const std::filesystem::path& db_path) {
  auto db = pages::DatabasePages::open(db_path);
  if (!db) return std::nullopt;
  std::string buffer;
  const std::string_view header = db->read(1, buffer);
  if (header.size() < kWriterVersion + 4 || !header.starts_with(kDatabaseMagic)) {
    return std::nullopt;
  }
  // A program that changes the file without recording its release leaves the counter ahead of
  // the value recorded with the release.
  if (big_endian(header, kVersionValidFor) != big_endian(header, kChangeCounter)) {
    return std::nullopt;
  }
  return big_endian(header, kWriterVersion);
}

std::string sqlite_release(std::uint32_t version) {
  return fmt::format("{}.{}.{}", version / 1000000, version / 1000 % 1000, version % 1000);
}

}  // namespace corvane::index
