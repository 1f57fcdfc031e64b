#include "index/log_policy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "common/diag.h"
#include "common/fd.h"
#include "index/held_folder_vfs.h"
#include "index/recovery/data_files.h"
#include "index/recovery/kept_copies.h"
#include "index/sqlite.h"

namespace corvane::index::wal {
namespace {

using recovery::kLive;
using recovery::shown;

// The record: the database file and the log file, each as device and inode, in fields of a fixed
// width, so that a record written anew over an older one always covers it whole, and a record
// read while it is written reads as none.
constexpr std::size_t kRecordBytes = 91;

std::string record_text(FileId db, FileId log) {
  return fmt::format("db {:020} {:020}\nlog {:020} {:020}\n", static_cast<std::uint64_t>(db.dev),
                     static_cast<std::uint64_t>(db.ino), static_cast<std::uint64_t>(log.dev),
                     static_cast<std::uint64_t>(log.ino));
}

struct Record {
  FileId db;
  FileId log;
};

std::optional<Record> parse_record(std::string_view text) {
  if (text.size() != kRecordBytes || !text.starts_with("db ") || text[23] != ' ' ||
      text[44] != '\n' || text.substr(45, 4) != "log " || text[69] != ' ' || text[90] != '\n') {
    return std::nullopt;
  }
  const auto number = [&](std::size_t at, auto& out) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 20, v);
    if (ec != std::errc() || end != text.data() + at + 20) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return static_cast<std::uint64_t>(out) == v;
  };
  Record r;
  if (!number(3, r.db.dev) || !number(24, r.db.ino) || !number(49, r.log.dev) ||
      !number(70, r.log.ino)) {
    return std::nullopt;
  }
  return r;
}

std::optional<Record> read_record(int folder, std::string_view log_name);

// Only the live index's log is recorded: the logs of the files a rebuild fills or reads beside it
// are never read with another file.
bool recorded(std::string_view log_name) { return log_name == log_of(kLive); }

// How many copies and logs set aside `.corvane` keeps now, and their size, for a notice that
// keeps one more.
std::string kept_text(const store::RootDir& data) {
  return recovery::kept_total_text(data.path(), recovery::count_kept(data));
}

// The log's entry at the live name, never through a link.
std::optional<struct stat> live_log(const store::RootDir& data) {
  struct stat st {};
  if (::fstatat(data.fd(), log_of(kLive).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

// Retires the map `id` (`retire_map`), through the descriptor SQLite has it open by in this
// process, or else opened at the live name when that is still the file.
void retire(const store::RootDir& data, const std::optional<FileId>& id) {
  if (!id) return;
  if (const int fd = sqlite::map_descriptor(*id); fd >= 0) {
    (void)retire_map(fd);
    return;
  }
  const Fd fd(::openat(data.fd(), map_of(kLive).c_str(),
                       O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && id->is(st)) {
    (void)retire_map(fd.get());
  }
}

// Removes the map at the live name, so that the next opener makes it anew from the log at the
// name. Processes that have the old one mapped keep it, apart from the others, until they see it
// gone (`look`) and let go; it is retired first, so that none of them (another program's reader
// that ends last, say) folds the log it names into the index file once the others let go.
void remove_map(const store::RootDir& data) {
  const std::string name = map_of(kLive);
  retire(data, FileId::at(data.fd(), name.c_str()));
  ::unlinkat(data.fd(), name.c_str(), 0);
}

// Once the log this process holds is no longer at the live name and what it held that the index
// file lacks is kept in a copy (`kept`): nobody folds it into the index file any more. Another
// program that still holds it (a reader that ends after every process of Corvane let go) would
// otherwise fold it over what was written since, and remove the log and map that then bear the
// names. Emptied through this process's descriptor, the log gives such a fold nothing to read (it
// fails at its first frame, before it writes a page), and its map is retired as well. A log still
// at the live name, or one that may be (it cannot be looked at), is never emptied; nor is one
// under another name (set aside, or moved by someone) whose frames this process kept no copy of.
void retire_held_log(const store::RootDir& data, const sqlite::HeldLog& held, bool kept) {
  retire(data, held.map);
  struct stat at_name {};
  if (::fstatat(data.fd(), log_of(kLive).c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0
          ? held.log.is(at_name)
          : errno != ENOENT) {
    return;
  }
  struct stat st {};
  if (::fstat(held.fd, &st) == 0 && held.log.is(st) && (kept || st.st_nlink == 0)) {
    (void)::ftruncate(held.fd, 0);
  }
}

// Whether the map at the live name is the file `held` names.
bool map_is(const store::RootDir& data, const sqlite::HeldLog& held) {
  return held.map && FileId::at(data.fd(), map_of(kLive).c_str()) == held.map;
}

// Whether the regular file `name` in the folder begins as a database does.
bool is_database_file(const store::RootDir& data, const char* name) {
  static constexpr std::string_view kDatabaseHeader("SQLite format 3\0", 16);
  const Fd fd(::openat(data.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char head[16];
  return fd.valid() && ::pread(fd.get(), head, sizeof head, 0) == sizeof head &&
         std::string_view(head, sizeof head) == kDatabaseHeader;
}

}  // namespace

std::optional<std::string> name_of(const store::RootDir& data, FileId id) {
  const Fd folder(::openat(data.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  FolderReader listing(folder.get());
  while (const dirent64* de = listing.next()) {
    const std::string_view name = de->d_name;
    if (de->d_ino != id.ino || name == kLive) continue;
    struct stat st {};
    if (::fstatat(data.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        id.is(st) && is_database_file(data, de->d_name)) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

namespace {

// Moves the log at the live name (the file `log`) beside the database file `db` it was written
// for, when that file is in the folder under another name and has no log there; aside otherwise.
Result<std::optional<std::string>> log_to_its_file(const store::RootDir& data, FileId log,
                                                   FileId db) {
  const std::string from = log_of(kLive);
  if (const auto owner = name_of(data, db)) {
    const std::string to = log_of(*owner);
    if (recovery::rename_no_replace(data, from, to) == 0) {
      remove_map(data);
      (void)recovery::sync_folder_entries(data);
      return std::optional<std::string>(
          fmt::format("{} holds frames written for {}, which was renamed there; moved it beside "
                      "that file as {}",
                      path_text(shown(data, from)), path_text(shown(data, *owner)),
                      path_text(shown(data, to))));
    }
  }
  return set_log_aside(data, log,
                       "holds frames written for another index file than the one now "
                       "at its name");
}

// Copies the whole file open at `from` into `to` (created), as it is now.
Status copy_open_file(int from, const store::RootDir& data, const std::string& to, mode_t mode) {
  const Fd out(::openat(data.fd(), to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & 0666));
  if (!out.valid()) return std::unexpected(OpError::fs_errno(shown(data, to), errno));
  (void)::fchmod(out.get(), mode & 07777);
  struct stat st {};
  if (::fstat(from, &st) != 0) return std::unexpected(OpError::fs_errno(shown(data, to), errno));
  off_t at = 0;
  while (at < st.st_size) {
    const ssize_t n = ::sendfile(out.get(), from, &at, static_cast<std::size_t>(st.st_size - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(OpError::fs_errno(shown(data, to), n < 0 ? errno : EIO));
    }
  }
  if (::fsync(out.get()) != 0) return std::unexpected(OpError::fs_errno(shown(data, to), errno));
  return {};
}

// Keeps what this process holds of the database file and its log (whatever became of their
// names) as a copy beside the live index, the log beside it as its own, so that SQLite reads the
// copy as the database was at this process's last commit. The copy's name.
Result<std::string> keep_held_frames(const store::RootDir& data, const sqlite::HeldLog& held) {
  auto name = recovery::free_copy_name(data);
  if (!name) return std::unexpected(std::move(name.error()));
  const mode_t mode = recovery::index_mode(data);
  if (auto s = copy_open_file(held.db_fd, data, *name, mode); !s) {
    (void)recovery::remove_file(data, *name);
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = copy_open_file(held.fd, data, log_of(*name), mode); !s) {
    (void)recovery::remove_database(data, *name);
    return std::unexpected(std::move(s.error()));
  }
  (void)recovery::sync_folder_entries(data);
  return std::move(*name);
}

// The frames of the connection's log the map names and the database file lacks, when its log
// holds them.
bool holds_unfolded(const sqlite::HeldLog& held) {
  const std::optional<MapHeader> map = held.header();
  if (!map || map->frames <= map->folded) return false;
  struct stat st {};
  if (::fstat(held.fd, &st) != 0) return false;
  return fit(*map, static_cast<std::uint64_t>(st.st_size), log_salts(held.fd)) == Fit::Holds;
}

// The line that tells that the database file `held` names left the live name by another's doing
// (moved to `now` in the folder, or out of it, or removed) rather than as the program keeps a copy
// of it (whose history its replacement carries): the index used from now on starts without that
// file's history. Nothing for a copy.
std::optional<std::string> left_text(const store::RootDir& data, const sqlite::HeldLog& held,
                                     const std::optional<std::string>& now) {
  std::string gone;
  std::string whose;
  struct stat st {};
  if (now) {
    if (recovery::is_copy_name(*now)) return std::nullopt;
    whose = path_text(shown(data, *now));
    gone = fmt::format("was moved to {} while in use", whose);
  } else if (::fstat(held.db_fd, &st) == 0 && st.st_nlink == 0) {
    gone = "was removed while in use";
    whose = "the removed file";
  } else {
    gone = "was moved away while in use, and where it is now cannot be told";
    whose = "the old file";
  }
  return fmt::format(
      "{} {}; the index at its name is used from now on, which starts without the audit history "
      "and idempotency keys of {}",
      path_text(shown(data, kLive)), gone, whose);
}

}  // namespace

void claim_log(int folder, std::string_view log_name, FileId db, FileId log, mode_t mode) {
  if (!recorded(log_name)) return;
  if (const auto r = read_record(folder, log_name); r && r->db == db && r->log == log) return;
  const std::string name(kOwnerRecord);
  // O_NONBLOCK: a FIFO at the name is refused at once rather than waited on.
  const Fd fd(::openat(folder, name.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode & 0666));
  if (!fd.valid()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The log's mode, which SQLite gives it from the database's, whatever the umask.
  if ((st.st_mode & 0777) != (mode & 0666)) (void)::fchmod(fd.get(), mode & 0666);
  const std::string text = record_text(db, log);
  if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
  if (st.st_size > static_cast<off_t>(text.size())) (void)::ftruncate(fd.get(), text.size());
}

namespace {

std::optional<Record> read_record(int folder, std::string_view log_name) {
  if (!recorded(log_name)) return std::nullopt;
  const std::string name(kOwnerRecord);
  const Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[kRecordBytes + 1];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  return parse_record(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<FileId> written_for(int folder, std::string_view log_name, FileId log) {
  const std::optional<Record> r = read_record(folder, log_name);
  if (!r || !(r->log == log)) return std::nullopt;
  return r->db;
}

Fit fit(const MapHeader& map, std::uint64_t size, const std::optional<Salts>& salts) {
  if (map.frames == 0) return Fit::Holds;
  const bool same_run = salts && *salts == map.salts;
  if (same_run && size >= log_bytes(map.frames, map.page_size)) return Fit::Holds;
  if (same_run && size >= log_bytes(map.folded, map.page_size)) return Fit::CutKeepsUnfolded;
  return Fit::Lacks;
}

std::optional<RefusedLog> judge_opened_log(int folder, std::string_view log_name, FileId db,
                                           int log_fd, const volatile unsigned char* mapped) {
  if (log_fd < 0) return std::nullopt;
  // Taken twice around the log's size and salts: a map that moved on meanwhile (a commit after the
  // size was taken, a run started anew, a checkpoint that emptied the log) is looked at again.
  for (int tries = 0; tries < 3; ++tries) {
    const std::optional<MapHeader> before = map_header(mapped);
    struct stat st {};
    if (::fstat(log_fd, &st) != 0) return std::nullopt;
    const std::optional<Salts> salts = st.st_size > 0 ? log_salts(log_fd) : std::nullopt;
    if (map_header(mapped) != before) continue;
    RefusedLog refused{folder, std::string(log_name), FileId::of(st)};
    if (st.st_size > 0) {
      if (const auto other = written_for(folder, log_name, refused.log); other && !(*other == db)) {
        refused.other_database = other;
        return refused;
      }
    }
    if (!before) return std::nullopt;
    refused.fit = fit(*before, static_cast<std::uint64_t>(st.st_size), salts);
    if (refused.fit == Fit::Holds) return std::nullopt;
    return refused;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> mend_refused(const store::RootDir& data,
                                                const RefusedLog& refused) {
  if (refused.folder != data.fd() || refused.name != log_of(kLive)) {
    return std::optional<std::string>();
  }
  const std::optional<struct stat> st = live_log(data);
  if (!refused.log.is(st)) return std::optional<std::string>();
  if (refused.other_database) return log_to_its_file(data, refused.log, *refused.other_database);
  if (refused.fit == Fit::CutKeepsUnfolded) {
    remove_map(data);
    return std::optional<std::string>(fmt::format(
        "{} was cut short while processes had it open: the commits past its end, not yet in the "
        "index file, are lost; the index goes on from what it still holds",
        path_text(shown(data, log_of(kLive)))));
  }
  return set_log_aside(data, refused.log,
                       "does not hold the frames its map names: it was cut short, or another "
                       "file was put in its place, while processes had it open");
}

Look look(sqlite3* db) {
  Look seen;
  const std::optional<sqlite::HeldLog> held = sqlite::held_log(db);
  if (!held) return seen;
  // Taken twice around the log's size and salts: a map that moved on meanwhile (a commit, a run
  // started anew, a checkpoint that emptied the log) is looked at again.
  for (int tries = 0; tries < 3; ++tries) {
    const std::optional<MapHeader> before = held->header();
    struct stat st {};
    if (::fstatat(held->folder, held->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !held->log.is(st)) {
      seen.trouble = Trouble::LogGone;
      return seen;
    }
    if (held->map) {
      std::string_view db_name(held->name);
      db_name.remove_suffix(kLogSuffix.size());
      if (!(FileId::at(held->folder, map_of(db_name).c_str()) == held->map)) {
        seen.trouble = Trouble::MapGone;
        return seen;
      }
    }
    if (!before || before->frames == 0) return seen;
    const std::optional<Salts> salts = log_salts(held->fd);
    if (held->header() != before) continue;
    seen.fit = fit(*before, static_cast<std::uint64_t>(st.st_size), salts);
    if (seen.fit != Fit::Holds) seen.trouble = Trouble::Lacks;
    return seen;
  }
  return seen;
}

Result<Mended> mend(sqlite::Connection& conn, const store::RootDir& data, const Look& seen) {
  Mended mended;
  const std::optional<sqlite::HeldLog> held = sqlite::held_log(conn.raw());
  if (!held || held->folder != data.fd()) return mended;
  const auto tell = [&](Result<std::optional<std::string>> told) -> Status {
    if (!told) return std::unexpected(std::move(told.error()));
    if (*told) mended.told.push_back(std::move(**told));
    return {};
  };
  const auto keep_unfolded = [&]() -> Status {
    if (!holds_unfolded(*held)) return {};
    auto copy = keep_held_frames(data, *held);
    if (!copy) return std::unexpected(std::move(copy.error()));
    mended.told.push_back(fmt::format(
        "kept what this process had written to the log and could not fold into the index file "
        "in {}, with its log beside it; {}",
        path_text(shown(data, *copy)), kept_text(data)));
    mended.copy = std::move(*copy);
    return {};
  };
  switch (seen.trouble) {
    case Trouble::None:
      break;
    case Trouble::LogGone: {
      if (map_is(data, *held)) {
        // Nobody has taken the map away: what it names is still what every process reads, and
        // this process folds it through its own descriptor of the log.
        if (auto folded = fold(conn); !folded) {
          mended.told.push_back(fmt::format("folding the log into the index file failed: {}",
                                            folded.error().to_string()));
        }
        if (auto s = keep_unfolded(); !s) return std::unexpected(std::move(s.error()));
        // What is at the log's name now is not the run the map names.
        if (auto s = tell(set_log_aside(data, std::nullopt,
                                        "was put in the place of the log that processes had open "
                                        "(which was removed or replaced)"));
            !s) {
          return std::unexpected(std::move(s.error()));
        }
        remove_map(data);
      } else if (auto s = keep_unfolded(); !s) {
        return std::unexpected(std::move(s.error()));
      }
      retire_held_log(data, *held, mended.copy.has_value());
      break;
    }
    case Trouble::MapGone:
      // Another process mended the log first, or someone removed the map: the index file may
      // have moved on, and nothing is folded into it from here, nor through the map this process
      // holds: those who use the log at the name read it through a map made anew, and may have
      // folded it and started it over since.
      if (auto s = keep_unfolded(); !s) return std::unexpected(std::move(s.error()));
      retire(data, held->map);
      break;
    case Trouble::Lacks: {
      if (!map_is(data, *held)) break;
      RefusedLog refused{data.fd(), std::string(log_of(kLive)), held->log};
      refused.fit = seen.fit;
      if (auto s = tell(mend_refused(data, refused)); !s) {
        return std::unexpected(std::move(s.error()));
      }
      break;
    }
  }
  return mended;
}

std::vector<std::string> follow_old_file(sqlite::Connection& conn, const store::RootDir& data) {
  std::vector<std::string> told;
  const std::optional<sqlite::HeldLog> held = sqlite::held_log(conn.raw());
  if (!held || held->folder != data.fd()) return told;
  // Where the file is now, when it is still in the folder.
  const std::optional<std::string> now = name_of(data, held->db);
  const bool log_at_name = held->log.is(live_log(data));
  // The log of a file no longer in the folder, with no index file at the name, is the opening's
  // that makes the index anew: it keeps the log as a copy's and carries its history, and says so
  // (`recovery::keep_unread_log`).
  const bool left_to_opening = log_at_name && !now && !recovery::taken(data, kLive);
  // One line tells of the file and of its log.
  std::optional<std::string> left;
  if (!left_to_opening) left = left_text(data, *held, now);
  // The frames go into the file they were written for, wherever it is now.
  if (map_is(data, *held) && holds_unfolded(*held)) {
    if (auto folded = fold(conn); !folded) {
      told.push_back(
          fmt::format("folding the log into the index file it was written for failed: {}",
                      folded.error().to_string()));
    }
  }
  if (log_at_name && !left_to_opening) {
    auto moved = log_to_its_file(data, held->log, held->db);
    if (!moved) {
      told.push_back(moved.error().to_string());
    } else if (*moved) {
      left = left ? *left + "; " + **moved : std::move(**moved);
    }
  }
  if (left) told.insert(told.begin(), std::move(*left));
  return told;
}

Result<bool> fold(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // (busy, frames in the log, frames folded); -1 for both when the database has no log.
  return !*row || stmt->column_int64(1) == stmt->column_int64(2);
}

bool has_unfolded(sqlite3* db) {
  const std::optional<sqlite::HeldLog> held = sqlite::held_log(db);
  if (!held) return false;
  const std::optional<MapHeader> map = held->header();
  return map && map->frames > map->folded;
}

Result<std::optional<std::string>> set_log_aside(const store::RootDir& data,
                                                 std::optional<FileId> log, std::string_view why) {
  const std::string from = log_of(kLive);
  const std::optional<struct stat> st = live_log(data);
  if (!st || (log && !log->is(*st)) || !S_ISREG(st->st_mode)) {
    remove_map(data);
    return std::optional<std::string>();
  }
  if (st->st_size == 0) {
    // It holds nothing to keep.
    ::unlinkat(data.fd(), from.c_str(), 0);
    remove_map(data);
    return std::optional<std::string>();
  }
  auto kept = recovery::keep_aside_log(data, from, FileId::of(*st));
  if (!kept) return std::unexpected(std::move(kept.error()));
  remove_map(data);
  return std::optional<std::string>(fmt::format("{} {}; set it aside as {}; {}",
                                                path_text(shown(data, from)), why,
                                                path_text(shown(data, *kept)), kept_text(data)));
}

}  // namespace corvane::index::wal
