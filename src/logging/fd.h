#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/io_error.h"

namespace corvane::logging {

// An owned file descriptor, closed when the object goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a file with open(2) flags (close-on-exec added; new files get 0666 less the umask).
[[nodiscard]] std::expected<Fd, IoError> open_file(const std::filesystem::path& path, int flags);

// Writes all bytes, retrying short and interrupted writes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace corvane::logging
