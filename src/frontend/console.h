#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/unicode.h"

namespace corvane::frontend {

// Somewhere a command writes its text.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `text` in one go, so concurrent writers never interleave within it.
  [[nodiscard]] virtual std::expected<void, IoError> write(std::string_view text) = 0;
};

// Writes to a file descriptor such as standard output.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, IoError> write(std::string_view text) override;

 private:
  int fd_;
  std::mutex mu_;
};

// The two output streams of a command and what the terminal behind them can show. Handlers print
// through it so that tests can hand in their own writers and terminal properties.
struct Console {
  Writer& out;
  Writer& err;
  bool out_is_terminal = false;
  bool err_is_terminal = false;
  // Columns of the terminal on standard output, when known; tables wrap to fit it.
  std::optional<std::size_t> width;
  // NO_COLOR set to a non-empty value: tables leave out their cell colours.
  bool no_color = false;

  // The process's standard output and standard error, with their terminal properties.
  static Console standard();
};

// Whether the descriptor is a terminal.
bool is_terminal(int fd);

// Columns of the terminal on the descriptor; empty when it is no terminal or reports no width.
std::optional<std::size_t> terminal_width(int fd);

// Whether NO_COLOR is set to a non-empty value.
bool no_color_requested();

using unicode::terminal_text;

}  // namespace corvane::frontend
