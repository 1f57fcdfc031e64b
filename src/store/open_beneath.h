#pragma once

#include <expected>

#include "common/fd.h"
#include "common/io_error.h"

namespace corvane::store {

// Opens `rel` beneath the folder open at `root` with the open(2) `flags` (O_CLOEXEC added), each
// name of the path resolved inside that folder: ".." and links work as long as they stay inside
// it, and an absolute path or link, or one that climbs above the folder, fails with EXDEV
// without anything being opened outside. An empty path is the folder itself. Uses openat2(2)
// with RESOLVE_BENEATH; where the system refuses that call (ENOSYS before Linux 5.6, EPERM under
// a container's seccomp filter) it walks the path instead, with the same answers, and keeps to
// the walk from then on.
[[nodiscard]] std::expected<Fd, IoError> open_beneath(int root, const char* rel, int flags);

// open_beneath through openat2(2) alone: fails with ENOSYS or EPERM where the system refuses it.
[[nodiscard]] std::expected<Fd, IoError> open_beneath_kernel(int root, const char* rel, int flags);

// open_beneath without openat2(2): the path is walked from `root` one name at a time with
// openat(2), never following a link by the kernel; a link met on the way is read and its target
// walked in its place, as RESOLVE_BENEATH resolves it.
[[nodiscard]] std::expected<Fd, IoError> open_beneath_walk(int root, const char* rel, int flags);

// Where the tests make the kernel's resolution beneath a folder unavailable, so that open_beneath
// walks every path name by name: true refuses openat2(2) as an old kernel or a container's filter
// would. Only the test program defines it; in the programs it is absent.
[[gnu::weak]] bool kernel_resolution_refused();

}  // namespace corvane::store
