/*
 * Sends text to file descriptors and probes the terminal behind them, and Console::standard joins
 * the two by pairing a writer per stream with probe results taken anew on each call.
 */
#include "frontend/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/unicode.h"

namespace corvane::frontend {

std::expected<void, IoError> FdWriter::write(std::string_view text) {
  std::lock_guard lock(mu_);
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0)
      return std::unexpected(
          IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    // After a partial write of 4 out of 10 bytes, the loop goes on with the remaining 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Console Console::standard() {
  // Console keeps references, so the writers must outlive this call; as statics they also share
  // one lock per stream among callers.
  static FdWriter out(STDOUT_FILENO);
  static FdWriter err(STDERR_FILENO);
  return Console{
      .out = out,
      .err = err,
      .out_is_terminal = is_terminal(STDOUT_FILENO),
      .err_is_terminal = is_terminal(STDERR_FILENO),
      .width = terminal_width(STDOUT_FILENO),
      .no_color = no_color_requested(),
  };
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<std::size_t> terminal_width(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

bool no_color_requested() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}


}  // namespace corvane::frontend
