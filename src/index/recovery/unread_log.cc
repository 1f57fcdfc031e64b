#include "index/recovery/unread_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fd.h"
#include "common/file_id.h"
#include "index/log_policy.h"
#include "index/recovery/carry.h"
#include "index/recovery/data_files.h"
#include "index/recovery/kept_copies.h"
#include "index/recovery/pages.h"
#include "index/recovery/readable.h"
#include "index/recovery/replace.h"

namespace corvane::index::recovery {
namespace {

// The log and the map at the live name, and the record of the log's file, which names the log
// that left.
void clear_live_side(const store::RootDir& data) {
  ::unlinkat(data.fd(), with_suffix(kLive, kMap).c_str(), 0);
  ::unlinkat(data.fd(), std::string(wal::kOwnerRecord).c_str(), 0);
  (void)sync_folder_entries(data);
}

// Makes the copy of no bytes that the log at the live name is kept beside, then moves the log
// there: a process killed in between leaves a file of no bytes, never a log without its copy.
// The copy's name.
Result<std::string> keep_as_copys_log(const store::RootDir& data, mode_t mode) {
  auto name = free_copy_name(data);
  if (!name) return std::unexpected(std::move(name.error()));
  {
    const Fd made(::openat(data.fd(), name->c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
    if (!made.valid()) return std::unexpected(OpError::fs_errno(shown(data, *name), errno));
    (void)::fchmod(made.get(), mode & 0666);
  }
  const std::string from = with_suffix(kLive, kLog);
  if (const int err = rename_no_replace(data, from, with_suffix(*name, kLog)); err != 0) {
    (void)remove_file(data, *name);
    return std::unexpected(OpError::fs_errno(shown(data, from), err));
  }
  return std::move(*name);
}

// Whether the index holds any audit entry or key.
bool holds_history(const IndexHandle& index) {
  auto lock = index.lock();
  if (!lock) return true;
  auto stmt = lock->conn().prepare(
      "SELECT EXISTS (SELECT 1 FROM audit_log) OR EXISTS (SELECT 1 FROM idempotency_keys)");
  if (!stmt) return true;
  auto row = stmt->step();
  return !row || !*row || stmt->column_int64(0) != 0;
}

}  // namespace

Result<UnreadLog> keep_unread_log(const store::RootDir& data) {
  UnreadLog kept;
  auto live = entry(data, kLive);
  if (!live) return std::unexpected(std::move(live.error()));
  if (*live && (!S_ISREG((*live)->st_mode) || (*live)->st_size > 0)) return kept;
  const bool missing = !*live;
  const std::string log_name = with_suffix(kLive, kLog);
  auto log = entry(data, log_name);
  if (!log) return std::unexpected(std::move(log.error()));
  if (!*log || !S_ISREG((*log)->st_mode) || (*log)->st_size == 0) return kept;
  // A log without a commit holds nothing SQLite would read: it may remove it.
  if (pages::inspect(data.fd(), kLive).log.committed_frames == 0) return kept;
  const FileId log_id = FileId::of(**log);
  if (const auto db = wal::written_for(data.fd(), log_name, log_id)) {
    if (const auto owner = wal::name_of(data, *db)) {
      const std::string to = with_suffix(*owner, kLog);
      if (rename_no_replace(data, log_name, to) == 0) {
        clear_live_side(data);
        const std::string live_path = path_text(shown(data, kLive));
        const std::string owner_path = path_text(shown(data, *owner));
        const std::string to_path = path_text(shown(data, to));
        if (missing) {
          kept.told = fmt::format(
              "{} was moved to {}, leaving behind its -wal with commits that SQLite would remove "
              "unread; moved that -wal beside it as {}; a new {} was made, whose index starts "
              "without the audit history and idempotency keys of {}",
              live_path, owner_path, to_path, live_path, owner_path);
          return kept;
        }
        // Holding nothing now, the empty file goes: a new index is made in its place.
        if (auto now = entry(data, kLive);
            now && *now && FileId::of(**live) == FileId::of(**now) && (*now)->st_size == 0) {
          (void)remove_file(data, kLive);
        }
        kept.told = fmt::format(
            "{} is empty beside a -wal with commits written for {}, which SQLite would remove "
            "unread; moved that -wal beside that file as {}, and a new {} is made in place of the "
            "empty file, whose index starts without the audit history and idempotency keys of {}",
            live_path, owner_path, to_path, live_path, owner_path);
        return kept;
      }
    }
  }
  // An empty file goes aside whole with its log, as the replacement that mends it does.
  if (!missing) return kept;
  auto copy = keep_as_copys_log(data, (*log)->st_mode);
  if (!copy) return std::unexpected(std::move(copy.error()));
  clear_live_side(data);
  kept.copy = std::move(*copy);
  return kept;
}

std::string carry_unread_log(const IndexHandle& index, const store::RootDir& data,
                             const std::string& copy) {
  const std::string live_path = path_text(shown(data, kLive));
  const std::string copy_path = path_text(shown(data, copy));
  std::string history;
  bool all_carried = false;
  if (holds_history(index)) {
    history = fmt::format("the index found at {} holds history of its own, and none of the copy's "
                          "was carried into it",
                          live_path);
  } else {
    auto readable = write_readable_copy(data, copy, kReadable);
    if (!readable) {
      history = fmt::format("none of it could be read ({})", readable.error().to_string());
    } else if (!*readable || !pages::inspect(data.fd(), kReadable).header.database) {
      // SQLite writes the file's first page into the log only when the schema or the file's size
      // changes: a log of a file that left often gives no database.
      history = "none of it could be read without the file's first page, which the -wal lacks";
    } else if (auto carried = carry_history(index, data, kReadable); !carried) {
      history = fmt::format("carrying it failed ({})", carried.error().to_string());
    } else {
      history = history_text(*carried);
      // A copy from which nothing was read may hold what a reading could not reach.
      all_carried = !carried->left_some() && !(*readable)->header_mended &&
                    !(*readable)->log_left_out && carried->entries + carried->keys > 0;
    }
    (void)remove_database(data, kReadable);
  }
  if (all_carried) {
    if (auto st = entry(data, copy); st && *st) {
      if (!record_copy(data, KeptCopy{copy, (*st)->st_dev, (*st)->st_ino, true})) {
        all_carried = false;
      }
    }
    (void)remove_older_copies(data);
  }
  return fmt::format(
      "{} is missing, and its -wal holds commits of an index file no longer in {} (removed, or "
      "moved elsewhere), which SQLite would remove unread; kept that -wal as the log of {}; a new "
      "{} was made, whose index starts without the audit history and idempotency keys of the file "
      "that left, but for what its -wal gave: {}; the copy is kept {}; {}",
      live_path, path_text(data.path()), copy_path, live_path, history,
      all_carried ? fmt::format("until {} newer copies are kept", kKeptCopies)
                  : "until you remove it",
      kept_total_text(data.path(), count_kept(data)));
}

}  // namespace corvane::index::recovery
