#include "index/recovery/readable.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "common/fd.h"
#include "index/recovery/data_files.h"
#include "index/recovery/pages.h"

namespace corvane::index::recovery {
namespace {

// Offsets in the database header, and the highest versions SQLite knows of what they name.
constexpr std::size_t kWriteVersionAt = 18;
constexpr std::size_t kReadVersionAt = 19;
constexpr std::size_t kChangeCounterAt = 24;
constexpr std::size_t kPageCountAt = 28;
constexpr std::size_t kSchemaFormatAt = 44;
constexpr std::size_t kVersionValidForAt = 92;
constexpr std::uint8_t kRollbackFormat = 1;
constexpr std::uint8_t kWalFormat = 2;
constexpr std::uint32_t kNewestSchemaFormat = 4;

void put_big_endian(std::string& page, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) page[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Mends the first page's header for a copy of `pages` pages without a log; whether it named a
// format SQLite does not know.
bool mend_header(std::string& page, std::uint32_t pages) {
  bool mended = false;
  for (std::size_t at : {kWriteVersionAt, kReadVersionAt}) {
    const auto version = static_cast<std::uint8_t>(page[at]);
    if (version != kRollbackFormat && version != kWalFormat) mended = true;
    page[at] = static_cast<char>(kRollbackFormat);
  }
  // SQLite reads the schema format from the field's last byte alone.
  if (static_cast<std::uint8_t>(page[kSchemaFormatAt + 3]) > kNewestSchemaFormat) {
    put_big_endian(page, kSchemaFormatAt, kNewestSchemaFormat);
    mended = true;
  }
  // The page count holds where the change counter is the one it was written with.
  put_big_endian(page, kPageCountAt, pages);
  page.replace(kVersionValidForAt, 4, page, kChangeCounterAt, 4);
  return mended;
}

bool write_at(int fd, std::uint64_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

Result<std::optional<ReadableCopy>> write_readable_copy(const store::RootDir& data,
                                                        std::string_view from,
                                                        std::string_view to) {
  const auto pages =
      pages::DatabasePages::open(data.fd(), from, pages::DatabasePages::LogOfEmptyFile::Read);
  if (!pages) return std::optional<ReadableCopy>();
  if (auto s = remove_database(data, to); !s) return std::unexpected(std::move(s.error()));
  const std::string name(to);
  const Fd fd(::openat(data.fd(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(OpError::fs_errno(shown(data, to), errno));
  const std::uint64_t page_size = pages->page_size();
  // A page the pair does not hold stays a hole, which reads as zeros, as SQLite reads it.
  const auto count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(pages->page_count(), pages->pages_held()));
  ReadableCopy copy;
  copy.log_left_out = pages->log_holds_more();
  std::string page;
  for (std::uint32_t number = 1; number <= count; ++number) {
    std::string_view bytes = pages->read(number, page);
    if (bytes.empty()) continue;
    if (number == 1) {
      copy.header_mended = mend_header(page, count);
      bytes = page;
    }
    if (!write_at(fd.get(), std::uint64_t{number - 1} * page_size, bytes)) {
      return std::unexpected(OpError::fs_errno(shown(data, to), errno == 0 ? EIO : errno));
    }
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(std::uint64_t{count} * page_size)) != 0) {
    return std::unexpected(OpError::fs_errno(shown(data, to), errno));
  }
  return std::optional<ReadableCopy>(copy);
}

}  // namespace corvane::index::recovery
