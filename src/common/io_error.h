#pragma once

#include <string>
#include <string_view>

namespace corvane {

// What kind of failure an I/O call met; decides retries and exit codes.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  CrossesDevices,
  StorageFull,
  ReadOnlyFilesystem,
  ResourceBusy,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  Other,
};

// An operating-system I/O failure: its kind, the errno it came from (0 when made up) and its text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int code = 0;
  std::string text;

  // Builds the error of an errno value, with the system's own message as text.
  static IoError from_errno(int err);
  // Builds an error that no system call produced, such as the safe join's refusal.
  static IoError custom(IoErrorKind kind, std::string text);

  friend bool operator==(const IoError&, const IoError&) = default;
};

// Maps an errno value to its kind; errno values without a kind of their own are Other.
IoErrorKind io_error_kind(int err);

}  // namespace corvane
