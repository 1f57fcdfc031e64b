#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/root_dir.h"

namespace corvane::store {

// Writes the bytes to a temporary file beside `path` (`TemporaryFile`), forces them to disk,
// closes it (a failure of either fails the write) and renames the temporary file over `path`,
// so readers see the old or the new content, never a mix. Missing
// directories are not created. The rename is retried after pauses of 10, 20, 50, 100 and 200 ms
// when it fails with "permission denied" or "other".
// `before_rename`, when given, runs once the content is on disk in the temporary file, just before
// the rename (work that must be durable before the new content is seen waits there); when it
// fails, the temporary file is removed and its error is the result. Only a killed process leaves
// the temporary file behind: every other way out, an exception that a callback throws included,
// closes it and removes it first.
using BeforeRename = std::function<Status()>;

// Hands each piece of the new content to the temporary file; fails as a write would.
using PieceWriter = std::function<Status(std::string_view piece)>;

// By path, for files that are no project content (store::outside in fs.h): the user's settings,
// the index's own bookkeeping files... Project files are written beneath the root, below.
namespace outside {

[[nodiscard]] Status atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                  const BeforeRename& before_rename = {});

// The same, for content made piece by piece: `produce` hands every piece to its writer in order.
// When it fails, the temporary file is removed and its error is the result.
[[nodiscard]] Status atomic_write_pieces(const std::filesystem::path& path,
                                         const std::function<Status(const PieceWriter&)>& produce,
                                         const BeforeRename& before_rename = {});

}  // namespace outside

// The same beneath a project folder (see RootDir): the temporary file is made and renamed over
// the target inside the target's folder, opened beneath `dir`, so that a folder on the path
// swapped for a link meanwhile never leads the write (or a temporary file) out of the project. A
// path or link leading out is escapes_root. The new file keeps the permissions of the regular
// file it replaces; a new one gets 0666 less the umask.
[[nodiscard]] Status atomic_write(const RootDir& dir, const std::filesystem::path& path,
                                  std::string_view bytes, const BeforeRename& before_rename = {});
[[nodiscard]] Status atomic_write_pieces(const RootDir& dir, const std::filesystem::path& path,
                                         const std::function<Status(const PieceWriter&)>& produce,
                                         const BeforeRename& before_rename = {});

// Seams for tests: the rename call (returns 0 or an errno value) and the pause between attempts.
struct AtomicWriteHooks {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Replaces the hooks while alive.
class ScopedAtomicWriteHooks {
 public:
  explicit ScopedAtomicWriteHooks(AtomicWriteHooks hooks);
  ~ScopedAtomicWriteHooks();
  ScopedAtomicWriteHooks(const ScopedAtomicWriteHooks&) = delete;
  ScopedAtomicWriteHooks& operator=(const ScopedAtomicWriteHooks&) = delete;

 private:
  AtomicWriteHooks prev_;
};

}  // namespace corvane::store
