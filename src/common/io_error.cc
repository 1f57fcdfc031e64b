/*
 * Turns errno values into the library's own kinds with a message, and builds errors that have no
 * errno behind them.
 */
#include "common/io_error.h"

#include <cerrno>
#include <cstring>

namespace corvane {

IoErrorKind io_error_kind(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case EINTR: return IoErrorKind::Interrupted;
    // InvalidData, UnexpectedEof and WriteZero have no errno in this table, so from_errno never
    // gives them.
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  // GNU strerror_r: returns the message, which may or may not live in buf.
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  // The text is copied into the error here, while buf, where msg may point, still exists.
  return IoError{io_error_kind(err), err, msg};
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError{kind, 0, std::move(text)};
}

}  // namespace corvane
