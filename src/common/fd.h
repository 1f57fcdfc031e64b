#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/io_error.h"

namespace corvane {

// An owned file descriptor, closed when the object goes away, so that no exit path (an early
// return, an exception) leaks it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor now and returns 0 or the errno value close(2) gave; a file system may
  // report a failed write only there. The descriptor is gone either way.
  int close() noexcept;

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Lists the folder open at a descriptor it neither owns nor closes, so that the caller keeps the
// descriptor for the *at(2) calls on the entries (fdopendir(3) would take it, and cost a copy of
// it and the calls that check it).
class FolderReader {
 public:
  explicit FolderReader(int folder) noexcept : fd_(folder) {}
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // The next entry, valid until the next call; nullptr at the end of the folder and when reading
  // fails, which `read_error` tells apart. Inline, as a large folder's listing is mostly this.
  const dirent64* next() noexcept {
    if (at_ >= filled_) return refill();
    return take();
  }

  // The errno value of the read that ended the listing, 0 when it reached the end.
  int read_error() const { return read_error_; }

 private:
  // Reads the next records into the buffer and takes the first; nullptr at the end or on failure.
  const dirent64* refill() noexcept;
  // Takes the record at `at_`; the kernel fills whole records, each d_reclen bytes long and
  // aligned for the next one. One that is not is a failure.
  const dirent64* take() noexcept {
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + at_);
    if (entry->d_reclen == 0 || entry->d_reclen > filled_ - at_) return broken();
    at_ += entry->d_reclen;
    return entry;
  }
  // Ends the listing as failed, on a record that is not whole.
  const dirent64* broken() noexcept;

  int fd_;
  int read_error_ = 0;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  alignas(dirent64) char buffer_[16384];
};

// An open directory stream, closed when the object goes away, as `Fd` is for descriptors.
class DirStream {
 public:
  // Opens the folder with opendir(3).
  [[nodiscard]] static std::expected<DirStream, IoError> open(const std::filesystem::path& path);
  // Lists the folder open at `folder` with fdopendir(3), which then owns the descriptor.
  [[nodiscard]] static std::expected<DirStream, IoError> adopt(Fd folder);

  DirStream(DirStream&& other) noexcept
      : dir_(std::exchange(other.dir_, nullptr)), read_error_(other.read_error_) {}
  DirStream& operator=(DirStream&& other) noexcept;
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream();

  // The descriptor of the open folder, for the *at(2) calls on its entries.
  int fd() const { return ::dirfd(dir_); }

  // The next entry, valid until the next call; nullptr at the end of the folder and when reading
  // fails, which `read_error` tells apart.
  const dirent* next() noexcept;

  // The errno value of the read that ended the listing, 0 when it reached the end.
  int read_error() const { return read_error_; }

 private:
  explicit DirStream(DIR* dir) noexcept : dir_(dir) {}

  DIR* dir_ = nullptr;
  int read_error_ = 0;
};

// Opens a file with open(2) flags, close-on-exec added; a new file gets `mode` less the umask.
[[nodiscard]] std::expected<Fd, IoError> open_file(const std::filesystem::path& path, int flags,
                                                   mode_t mode = 0666);

// Writes all bytes, retrying short and interrupted writes; a write that takes nothing fails with
// "failed to write whole buffer".
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace corvane
