#include "index/recovery/unpaired_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/diag.h"
#include "common/fd.h"
#include "common/time.h"
#include "index/recovery/data_files.h"

namespace corvane::index::recovery {
namespace {

// Forces the renames that set a log aside to the disk; they are done and seen by every process, and
// a failure to make them durable is told, not undone.
void sync_set_aside(const store::RootDir& data) {
  if (auto synced = sync_folder_entries(data); !synced) {
    diag::warn("corvane::index", fmt::format("setting a log aside may not survive a crash: {}",
                                             synced.error().to_string()));
  }
}

// The name in the folder of the regular file `id` other than the live file, when there is one.
std::optional<std::string> name_of(const store::RootDir& data, sqlite::FileId id) {
  const Fd folder(::openat(data.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  FolderReader listing(folder.get());
  while (const dirent64* de = listing.next()) {
    const std::string_view name = de->d_name;
    if (de->d_ino != id.ino || name == kLive) continue;
    struct stat st {};
    if (::fstatat(data.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        sqlite::FileId::of(st) == id) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

constexpr int kAsideNames = 100;

}  // namespace

void remove_map(const store::RootDir& data) {
  ::unlinkat(data.fd(), with_suffix(kLive, kMap).c_str(), 0);
}

Result<std::optional<std::string>> set_log_aside(const store::RootDir& data, sqlite::FileId log,
                                                 bool map_too) {
  const std::string from = with_suffix(kLive, kLog);
  auto st = entry(data, from);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st || !(sqlite::FileId::of(**st) == log)) return std::optional<std::string>();
  const std::string told_from = path_text(shown(data, from));
  // The file it was written for, renamed aside in the folder, gets its log back whole.
  if (const auto db = sqlite::recorded_database(data.fd(), from)) {
    if (auto owner = name_of(data, *db)) {
      const std::string to = with_suffix(*owner, kLog);
      if (rename_no_replace(data, from, to) == 0) {
        sqlite::remove_owner_record(data.fd(), from);
        if (map_too) remove_map(data);
        sync_set_aside(data);
        return std::optional<std::string>(fmt::format(
            "{} holds frames written for {}, which was renamed there; moved it beside that file "
            "as {}",
            told_from, path_text(shown(data, *owner)), path_text(shown(data, to))));
      }
    }
  }
  std::string stamp = Instant::now().to_seconds_z();
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::string first = fmt::format("{}.aside-{}", from, stamp);
  int err = 0;
  for (int n = 1; n <= kAsideNames; ++n) {
    const std::string to = n == 1 ? first : fmt::format("{}-{}", first, n);
    err = rename_no_replace(data, from, to);
    if (err == EEXIST) continue;
    if (err != 0) break;
    sqlite::remove_owner_record(data.fd(), from);
    if (map_too) remove_map(data);
    sync_set_aside(data);
    return std::optional<std::string>(
        fmt::format("{} does not belong to the index file {}; moved it to {}", told_from,
                    path_text(shown(data, kLive)), path_text(shown(data, to))));
  }
  return std::unexpected(OpError::fs_errno(shown(data, from), err));
}

}  // namespace corvane::index::recovery
