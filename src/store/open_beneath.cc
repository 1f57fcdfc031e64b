#include "store/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::store {

namespace {

// Link hops allowed while resolving one path, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// Tries of an open that the kernel asks to repeat.
constexpr int kMaxTries = 4;

std::expected<Fd, IoError> failure(int err) { return std::unexpected(IoError::from_errno(err)); }

// openat(2), repeated when a signal interrupts it; -1 with errno set on failure.
int open_at(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The target of the link `name` in the folder `dir`; nothing when it is no link.
std::optional<std::string> link_target(int dir, const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whether the entry `name` in `dir`, refused by an open as a link and then found to be no link,
// is worth another look: it is a link again, or what the open wanted (a folder, or where any
// entry will do, anything). A file where a folder is wanted is the refusal's own answer.
bool swapped(int dir, const std::string& name, bool folder) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return !folder || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode);
}

// Whether the descriptor is open on a link itself.
bool is_link(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::expected<Fd, IoError> open_beneath_kernel(int root, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = *rel == '\0' ? "." : rel;
  for (int tries = 1;; ++tries) {
    const long fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a rename raced a ".." on the way and the kernel could not tell where it led.
    if (errno == EINTR || (errno == EAGAIN && tries < kMaxTries)) continue;
    return failure(errno);
  }
}

std::expected<Fd, IoError> open_beneath_walk(int root, const char* rel, int flags) {
  if (*rel == '/') return failure(EXDEV);
  // What is left to resolve, its next name first; a link's target takes the link's place, and
  // only then is the text copied.
  std::string spliced;
  std::string_view left = rel;
  // The folder walked into last below `root` (none at the root) and those above it; ".." goes
  // back to the one before, which is the folder it lies in, since no link was followed to reach
  // it. Most paths stop one folder down, which needs no list.
  Fd current;
  std::vector<Fd> above;
  std::string name;
  int hops = 0;
  while (!left.empty()) {
    const std::size_t slash = left.find('/');
    const bool last = slash == std::string_view::npos;
    name.assign(left.substr(0, slash));
    left = last ? std::string_view() : left.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!current.valid()) return failure(EXDEV);
      if (above.empty()) {
        current = Fd();
      } else {
        current = std::move(above.back());
        above.pop_back();
      }
      continue;
    }
    const int dir = current.valid() ? current.get() : root;
    int fd = last ? open_at(dir, name.c_str(), flags | O_NOFOLLOW)
                  : open_at(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing: a link met there is
    // followed as any other, unless the caller asked for the link.
    if (fd >= 0 && last && (flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0 && is_link(fd)) {
      ::close(fd);
      fd = -1;
      errno = ELOOP;
    }
    if (fd >= 0) {
      if (last) return Fd(fd);
      if (current.valid()) above.push_back(std::move(current));
      current = Fd(fd);
      continue;
    }
    const int err = errno;
    // A link fails the open with ELOOP, or with ENOTDIR where a folder is asked for.
    if ((err != ELOOP && err != ENOTDIR) || (last && (flags & O_NOFOLLOW) != 0)) {
      return failure(err);
    }
    std::optional<std::string> target = link_target(dir, name);
    if (!target) {
      // No link any more: another process swapped the link for the real thing since the open
      // refused it, perhaps more than once. That refusal was meant for a link and would tell of
      // a folder that exists as no folder, so the name is looked at again, counted as a hop.
      if (errno != EINVAL || !swapped(dir, name, !last || (flags & O_DIRECTORY) != 0)) {
        return failure(err);
      }
      if (++hops > kMaxLinkHops) return failure(ELOOP);
      std::string again = std::move(name);
      if (!last) {
        again += '/';
        again += left;
      }
      spliced = std::move(again);
      left = spliced;
      continue;
    }
    if (++hops > kMaxLinkHops) return failure(ELOOP);
    if (target->starts_with('/')) return failure(EXDEV);
    if (!last) {
      *target += '/';
      *target += left;
    }
    spliced = std::move(*target);
    left = spliced;
  }
  // The path ended on "." or "..", or was empty: what it names is the folder reached.
  const int fd = open_at(current.valid() ? current.get() : root, ".", flags);
  if (fd < 0) return failure(errno);
  return Fd(fd);
}

std::expected<Fd, IoError> open_beneath(int root, const char* rel, int flags) {
  // A system that refuses the call refuses it every time; the walk then goes first.
  static std::atomic<bool> refused{false};
  const bool test_refuses = kernel_resolution_refused != nullptr && kernel_resolution_refused();
  if (!test_refuses && !refused.load(std::memory_order_relaxed)) {
    auto fd = open_beneath_kernel(root, rel, flags);
    if (fd || (fd.error().code != ENOSYS && fd.error().code != EPERM)) return fd;
    refused.store(true, std::memory_order_relaxed);
  }
  return open_beneath_walk(root, rel, flags);
}

}  // namespace corvane::store
