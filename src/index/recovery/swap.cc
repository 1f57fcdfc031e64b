#include "index/recovery/swap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/diag.h"
#include "common/fd.h"
#include "common/file_id.h"
#include "index/recovery/data_files.h"
#include "index/recovery/readable.h"
#include "index/sqlite.h"
#include "project/project_lock.h"
#include "store/temporary_file.h"

namespace corvane::index::recovery {
namespace {

// The record of a swap under way: both files by identity, and the copy's name.
constexpr std::string_view kSwapRecord = "index.db.swap";
constexpr std::size_t kSwapRecordLimit = 4096;

// The names copies of the index file take (`is_copy_name`), and their side files.
constexpr std::string_view kCopyPrefix = "index.db.damaged-";


struct SwapRecord {
  FileId fresh;
  FileId old;
  std::string kept;
};

std::string record_text(const SwapRecord& r) {
  return fmt::format("fresh {} {}\nold {} {}\nkept {}\n", r.fresh.dev, r.fresh.ino, r.old.dev,
                     r.old.ino, r.kept);
}

// The record as the program writes it; nothing for anything else (a planted file, a line cut).
std::optional<SwapRecord> parse_record(std::string_view text) {
  const auto line = [&](std::string_view key) -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view l = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != ' ') return std::nullopt;
    return l.substr(key.size() + 1);
  };
  const auto file = [](std::string_view l) -> std::optional<FileId> {
    FileId id;
    const std::size_t space = l.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const char* mid = l.data() + space;
    const auto [end1, ec1] = std::from_chars(l.data(), mid, id.dev);
    const auto [end2, ec2] = std::from_chars(mid + 1, l.data() + l.size(), id.ino);
    if (ec1 != std::errc() || end1 != mid || ec2 != std::errc() || end2 != l.data() + l.size()) {
      return std::nullopt;
    }
    return id;
  };
  SwapRecord r;
  const auto fresh = line("fresh");
  const auto old = line("old");
  const auto kept = line("kept");
  if (!fresh || !old || !kept || !text.empty() || !is_copy_name(*kept)) return std::nullopt;
  const auto f = file(*fresh);
  const auto o = file(*old);
  if (!f || !o) return std::nullopt;
  return SwapRecord{*f, *o, std::string(*kept)};
}

void step(SwapStep at) {
  if (before_swap_step != nullptr) before_swap_step(at);
}

// The metadata of the entry `name` when it is a regular file; nothing otherwise, or when it cannot
// be looked at.
std::optional<struct stat> regular_file_stat(const store::RootDir& data, std::string_view name) {
  auto st = entry(data, name);
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return std::nullopt;
  return **st;
}

OpError not_a_file(const store::RootDir& data, std::string_view name) {
  return OpError::fs(shown(data, name),
                     IoError::custom(IoErrorKind::InvalidInput, "is not a regular file"));
}

// Gives the fresh file the live file's permission bits (not set-user or set-group, which a file
// of another owner's would lose) and forces its content to the disk before anything names it.
Status ready_fresh(const store::RootDir& data, mode_t mode) {
  const std::string name(kFresh);
  const int raw = ::openat(data.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::unexpected(OpError::fs_errno(shown(data, kFresh), errno));
  const Fd fd(raw);
  if (::fchmod(fd.get(), store::kept_mode(mode)) != 0 || ::fsync(fd.get()) != 0) {
    return std::unexpected(OpError::fs_errno(shown(data, kFresh), errno));
  }
  return {};
}

// Forces the renames just done to the disk. They are done and seen by every process; a failure
// to make them durable is told, not undone.
void sync_renames(const store::RootDir& data) {
  if (auto synced = sync_folder_entries(data); !synced) {
    diag::warn("corvane::index",
               fmt::format("the renames that put the fresh index in place may not survive a "
                           "crash: {}",
                           synced.error().to_string()));
  }
}

// What is neither a file nor a folder at the journal's name of the copy `name` goes: SQLite opens
// that name beside the copy whenever someone reads it. A name with more there is taken
// (`free_copy_name`).
Status clear_journal_name(const store::RootDir& data, std::string_view name) {
  const std::string journal = with_suffix(name, kJournal);
  auto st = entry(data, journal);
  if (!st) return std::unexpected(std::move(st.error()));
  if (*st && !S_ISREG((*st)->st_mode) && !S_ISDIR((*st)->st_mode)) {
    return remove_file(data, journal);
  }
  return {};
}

// The side files that follow the live file to the copy's name, each with its step.
struct SideStep {
  std::string_view suffix;
  SwapStep at;
};
constexpr SideStep kSideSteps[] = {
    {kLog, SwapStep::LogKept}, {kMap, SwapStep::MapKept}, {kJournal, SwapStep::JournalKept}};

// The error of a step that cannot finish the recorded swap: it names the file in the way and the
// record, and says what to do.
OpError in_the_way(const store::RootDir& data, const OpError& error) {
  const std::string more = fmt::format(
      "; it is in the way of finishing the swap of the index "
      "recorded in {}: remove it",
      path_text(shown(data, kSwapRecord)));
  if (const IoError* cause = error.cause()) {
    IoError with_more = *cause;
    with_more.text += more;
    return OpError::fs(error.path(), std::move(with_more));
  }
  return OpError::internal(error.to_string() + more);
}

// Where the old file of a recorded swap is, and what of its side files was set aside.
struct OldFile {
  // The name the old file is kept under: the copy's, or a free copy name when a log or journal of
  // its was in the way at the copy's side names; nothing when the file the record names is not at
  // the copy's name.
  std::optional<std::string> kept;
  // Entries at the live name's side names that follow no old file, and the names they were set
  // aside under: the side names of a free copy name, with no database there.
  std::vector<std::pair<std::string, std::string>> set_aside;
};

// Takes what is at the live name's side names out of the way of the file put there next. A log
// or journal there belongs to the old file, which left the live name for the copy's, and follows
// it; the old file is the one the record names by device and inode, never whatever has the
// copy's name. When the copy's side name is taken, the old file goes to a free copy name first,
// so that it keeps its own log. A map, or an empty log or journal, holds nothing a database
// needs: it goes where it cannot follow. What follows no old file (the old file is not there, or
// it is no regular file) is set aside, never removed.
Result<OldFile> side_files_follow_old(const store::RootDir& data, const SwapRecord& record) {
  const auto way_out = [&](const OpError& error) -> Result<OldFile> {
    return std::unexpected(in_the_way(data, error));
  };
  auto at_copy = entry(data, record.kept);
  if (!at_copy) return way_out(at_copy.error());
  OldFile old;
  if (record.old.is(*at_copy) && S_ISREG((*at_copy)->st_mode)) old.kept = record.kept;
  enum class Holds { Nothing, Pages, NoFile };
  struct Side {
    std::string name;
    std::string_view suffix;
    Holds holds;
  };
  std::vector<Side> sides;
  bool blocked = false;
  for (std::string_view suffix : kSideFiles) {
    std::string name = with_suffix(kLive, suffix);
    auto st = entry(data, name);
    if (!st) return way_out(st.error());
    if (!*st) continue;
    const Holds holds = !S_ISREG((*st)->st_mode)                ? Holds::NoFile
                        : suffix == kMap || (*st)->st_size == 0 ? Holds::Nothing
                                                                : Holds::Pages;
    if (holds == Holds::Pages && old.kept) {
      blocked = blocked || taken(data, with_suffix(*old.kept, suffix));
    }
    sides.push_back({std::move(name), suffix, holds});
  }
  if (blocked) {
    auto name = free_copy_name(data);
    if (!name) return way_out(name.error());
    if (auto s = clear_journal_name(data, *name); !s) return way_out(s.error());
    if (const int err = rename_no_replace(data, *old.kept, *name); err != 0) {
      return way_out(OpError::fs_errno(shown(data, *old.kept), err));
    }
    old.kept = std::move(*name);
  }
  std::optional<std::string> aside;
  for (const Side& side : sides) {
    if (old.kept && side.holds != Holds::NoFile) {
      const int err = rename_no_replace(data, side.name, with_suffix(*old.kept, side.suffix));
      if (err == 0 || err == ENOENT) continue;
      if (err != EEXIST || side.holds != Holds::Nothing) {
        return way_out(OpError::fs_errno(shown(data, side.name), err));
      }
    }
    if (side.holds == Holds::Nothing) {
      if (auto s = remove_file(data, side.name); !s) return way_out(s.error());
      continue;
    }
    if (!aside) {
      auto name = free_copy_name(data);
      if (!name) return way_out(name.error());
      aside = std::move(*name);
    }
    std::string to = with_suffix(*aside, side.suffix);
    const int err = rename_no_replace(data, side.name, to);
    if (err == ENOENT) continue;
    if (err != 0) return way_out(OpError::fs_errno(shown(data, side.name), err));
    old.set_aside.emplace_back(side.name, std::move(to));
  }
  return old;
}

// The words that tell where the old file of a recorded swap is, and what was set aside; when
// either is kept, what `.corvane` keeps then.
std::string old_file_text(const store::RootDir& data, const SwapRecord& record,
                          const OldFile& old) {
  std::string text =
      old.kept ? fmt::format("the old file kept as {}", path_text(shown(data, *old.kept)))
               : fmt::format("the old file it recorded (device {}, inode {}) is not at {}",
                             record.old.dev, record.old.ino, path_text(shown(data, record.kept)));
  for (const auto& [from, to] : old.set_aside) {
    text += fmt::format("; set {} aside as {}", path_text(shown(data, from)),
                        path_text(shown(data, to)));
  }
  if (old.kept || !old.set_aside.empty()) {
    text += "; " + kept_total_text(data.path(), count_kept(data));
  }
  return text;
}

// Whether `name` is a database SQLite reads whole, as a fresh file left by an earlier release's
// interrupted swap must be before it goes into place.
bool reads_whole(const store::RootDir& data, std::string_view name) {
  auto conn = sqlite::Connection::open_in(data, name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return false;
  auto stmt = conn->prepare("PRAGMA quick_check");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row && stmt->column_text(0) == "ok";
}

// Puts the recorded fresh file in the live name, which is free, what the old file left at the
// live name's side files moved out of its way first.
Status finish_recorded(const store::RootDir& data, const SwapRecord& record,
                       std::vector<std::string>& told) {
  auto old = side_files_follow_old(data, record);
  if (!old) return std::unexpected(std::move(old.error()));
  if (const int err = rename_no_replace(data, kFresh, kLive); err != 0) {
    return std::unexpected(in_the_way(data, OpError::fs_errno(shown(data, kFresh), err)));
  }
  sync_renames(data);
  if (old->kept) tidy_copy(data, *old->kept);
  told.push_back(
      fmt::format("finished putting the fresh index {} in place, which a process "
                  "killed midway left undone; {}",
                  path_text(shown(data, kLive)), old_file_text(data, record, *old)));
  return {};
}

// The swap the record names, finished or undone. A record the program did not write settles
// nothing but itself and a fresh file.
Status settle_recorded(const store::RootDir& data, std::string_view text,
                       std::vector<std::string>& told) {
  const std::optional<SwapRecord> record = parse_record(text);
  auto live = entry(data, kLive);
  auto fresh = entry(data, kFresh);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (record && record->fresh.is(*fresh) && !*live) {
    if (auto s = finish_recorded(data, *record, told); !s) return s;
  } else if (record && record->fresh.is(*fresh)) {
    // The live file never left: the fresh one goes, and the damage it was to mend is met again.
    if (auto s = remove_database(data, kFresh, Folders::Leave); !s) return s;
    told.push_back(
        fmt::format("removed the fresh index {} that a process killed before putting it "
                    "in place left",
                    path_text(shown(data, kFresh))));
  } else {
    if (*fresh && !(record && record->fresh.is(*live))) {
      if (auto s = remove_database(data, kFresh, Folders::Leave); !s) return s;
    }
    if (record && !*live) {
      // The fresh file is gone, as no kill leaves it: the next opener makes a new index file,
      // which must not meet what the old file left beside its name.
      auto old = side_files_follow_old(data, *record);
      if (!old) return std::unexpected(std::move(old.error()));
      told.push_back(fmt::format("the fresh index recorded in {} is gone, and {} is missing; {}",
                                 path_text(shown(data, kSwapRecord)), path_text(shown(data, kLive)),
                                 old_file_text(data, *record, *old)));
    }
  }
  return remove_file(data, kSwapRecord);
}

// A copy's name that is the live file itself, left by an earlier release killed between linking
// the live file and renaming the fresh one over it: the name goes, and the log and map it took
// from the live file go back where the live file has none.
void give_back_linked_copy(const store::RootDir& data, std::string_view name,
                           const struct stat& live, std::vector<std::string>& told) {
  const auto copy = regular_file_stat(data, name);
  if (!FileId::of(live).is(copy)) return;
  for (std::string_view suffix : {kLog, kMap}) {
    (void)rename_no_replace(data, with_suffix(name, suffix), with_suffix(kLive, suffix));
  }
  if (remove_file(data, name)) {
    told.push_back(
        fmt::format("removed {}, a second name of the index file {} that an interrupted "
                    "replacement left",
                    path_text(shown(data, name)), path_text(shown(data, kLive))));
  }
}

// A name as a listing gives it: its bytes in place, of which `room` (its terminating NUL among
// them) lie in the listing's record, so that they can be compared without taking its length
// first. Most names of a large folder are passed over that way.
struct ListedName {
  const char* bytes;
  std::size_t room;
  ino_t ino;

  bool begins_with(std::string_view prefix) const {
    return room > prefix.size() && std::memcmp(bytes, prefix.data(), prefix.size()) == 0;
  }
  bool is(std::string_view other) const { return begins_with(other) && bytes[other.size()] == 0; }
  // Whether the `size` bytes from `at` are those of `other` there; false past the name's end.
  bool same_at(std::size_t at, std::size_t size, std::string_view other) const {
    return other.size() >= at + size && room > at + size &&
           std::memcmp(bytes + at, other.data() + at, size) == 0;
  }
};

// The copies of the index file among the names a listing of `.corvane` gives, told apart by the
// list of copies and the listing's inode numbers, so that a name the program did not make costs
// no system call, and a few comparisons: the list is read, and the live file looked at, once,
// when the first name of a copy's form comes.
class CopiesListed {
 public:
  explicit CopiesListed(const store::RootDir& data) : data_(data) {}

  // A listed name beginning as a copy's does. Most are none of the program's: they cost a test.
  void see(const char* bytes, std::size_t room, ino_t ino) {
    if (!primed_) prime();
    if (on_list_.empty() && ino != live_ino_) return;
    look_closer({bytes, room, ino});
  }

  // Tidies the copies on the list that are there with a map or a log beside them, and gives back
  // what a second name of the live file holds.
  void settle(std::vector<std::string>& told) const {
    for (const Copy& copy : on_list_) {
      if (copy.there && copy.side_file) tidy_copy(data_, copy.name);
    }
    if (linked_.empty()) return;
    // The live file as it is now, after a recorded swap was settled.
    const auto live = regular_file_stat(data_, kLive);
    if (!live) return;
    for (const std::string& name : linked_) give_back_linked_copy(data_, name, *live, told);
  }

 private:
  // The length of the time in a copy's name, "YYYYMMDDTHHMMSSZ".
  static constexpr std::size_t kStampSize = 16;

  struct Copy {
    std::string name;
    ino_t ino = 0;
    bool there = false;
    bool side_file = false;
  };

  [[gnu::noinline]] void prime() {
    for (KeptCopy& copy : copies_on_list(data_)) {
      on_list_.push_back({std::move(copy.name), copy.ino});
    }
    if (const auto live = regular_file_stat(data_, kLive)) live_ino_ = live->st_ino;
    primed_ = true;
  }

  [[gnu::noinline]] void look_closer(ListedName listed) {
    for (Copy& copy : on_list_) {
      if (listed.ino == copy.ino && listed.is(copy.name)) {
        copy.there = true;
        return;
      }
      // A side file of the copy shares its time; the whole name is looked at only then.
      if (listed.same_at(kCopyPrefix.size(), kStampSize, copy.name) && is_side_file(listed, copy)) {
        copy.side_file = true;
        return;
      }
    }
    if (listed.ino == live_ino_ && live_ino_ != 0 && is_copy_name(listed.bytes)) {
      linked_.emplace_back(listed.bytes);
    }
  }

  static bool is_side_file(const ListedName& listed, const Copy& copy) {
    const std::string_view name = listed.bytes;
    static_assert(kLog.size() == kMap.size());
    return name.size() == copy.name.size() + kLog.size() && name.starts_with(copy.name) &&
           (name.ends_with(kLog) || name.ends_with(kMap));
  }

  const store::RootDir& data_;
  bool primed_ = false;
  std::vector<Copy> on_list_;
  // The live file's inode number; 0 when it is no regular file.
  ino_t live_ino_ = 0;
  std::vector<std::string> linked_;
};

}  // namespace

Result<KeptCopy> swap_in_fresh(const store::RootDir& data, const std::string& kept_name) {
  const auto live = regular_file_stat(data, kLive);
  if (!live) return std::unexpected(not_a_file(data, kLive));
  const auto fresh = regular_file_stat(data, kFresh);
  if (!fresh) return std::unexpected(not_a_file(data, kFresh));
  if (auto s = ready_fresh(data, live->st_mode); !s) return std::unexpected(std::move(s.error()));
  if (auto s = clear_journal_name(data, kept_name); !s) {
    return std::unexpected(std::move(s.error()));
  }
  const KeptCopy kept{kept_name, live->st_dev, live->st_ino};
  const SwapRecord record{FileId::of(*fresh), FileId::of(*live), kept_name};
  step(SwapStep::Recorded);
  // The copy is listed once its history is known to be all carried (`record_copy`): until then,
  // and when a kill comes first, it stays until someone removes it.
  if (auto s = write_small(data, kSwapRecord, record_text(record)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  std::vector<std::pair<std::string, std::string>> moved;
  const auto undo = [&](std::string_view at, int err) -> Result<KeptCopy> {
    bool undone = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      undone = undone && rename_no_replace(data, it->second, it->first) == 0;
    }
    // What could not be undone is settled from the record by the next process.
    if (undone) (void)remove_file(data, kSwapRecord);
    return std::unexpected(OpError::fs_errno(shown(data, at), err));
  };
  step(SwapStep::LiveKept);
  if (const int err = rename_no_replace(data, kLive, kept_name); err != 0) return undo(kLive, err);
  moved.emplace_back(kLive, kept_name);
  for (const SideStep& s : kSideSteps) {
    step(s.at);
    std::string from = with_suffix(kLive, s.suffix);
    std::string to = with_suffix(kept_name, s.suffix);
    const int err = rename_no_replace(data, from, to);
    if (err == ENOENT) continue;
    if (err != 0) return undo(from, err);
    moved.emplace_back(std::move(from), std::move(to));
  }
  step(SwapStep::FreshInPlace);
  if (const int err = rename_no_replace(data, kFresh, kLive); err != 0) return undo(kFresh, err);
  sync_renames(data);
  step(SwapStep::Done);
  // A record left here names a swap that is finished, which the next process sees and removes.
  (void)remove_file(data, kSwapRecord);
  return kept;
}

bool swap_recorded(const store::RootDir& data) {
  // A folder there is no record: the swap refuses it.
  auto st = entry(data, kSwapRecord);
  return !st || (*st && !S_ISDIR((*st)->st_mode));
}

Status settle(const store::RootDir& data, std::vector<std::string>& told) {
  // One listing tells what there is to settle; nothing to do costs that alone.
  bool recorded = false;
  bool fresh = false;
  bool readable = false;
  std::vector<std::string> leftovers;
  CopiesListed copies(data);
  const Fd folder(::openat(data.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) {
    FolderReader listing(folder.get());
    while (const dirent64* de = listing.next()) {
      // The bytes of a name that lie in its record: compared in place, without its length.
      const std::size_t record = de->d_reclen;
      const std::size_t room = record - offsetof(dirent64, d_name);
      if (record > offsetof(dirent64, d_name) + kCopyPrefix.size() &&
          std::memcmp(de->d_name, kCopyPrefix.data(), kCopyPrefix.size()) == 0) {
        copies.see(de->d_name, room, de->d_ino);
        continue;
      }
      if (record <= offsetof(dirent64, d_name) ||
          !ListedName{de->d_name, room, de->d_ino}.begins_with(kLive)) {
        continue;
      }
      const std::string_view name = de->d_name;
      if (name == kSwapRecord) {
        recorded = true;
      } else if (name.starts_with(kFresh)) {
        fresh = true;
      } else if (name.starts_with(kReadable)) {
        readable = true;
      } else if (store::is_temporary_name(name, kSwapRecord) ||
                 store::is_temporary_name(name, kCopiesList) ||
                 store::is_temporary_name(name, kAsideList)) {
        leftovers.emplace_back(name);
      }
    }
  } else {
    // A folder this user may not list: what must be settled is still looked for by name.
    recorded = taken(data, kSwapRecord);
    fresh = taken(data, kFresh);
  }
  // Those files are written only under the project lock, which this process has just taken and
  // holds no other way: whoever wrote them was killed before renaming them.
  for (const std::string& name : leftovers) (void)::unlinkat(data.fd(), name.c_str(), 0);
  // The readable copy of an old file is made and removed within one replacement, under the lock.
  if (readable) (void)remove_database(data, kReadable, Folders::Leave);
  if (recorded) recorded = swap_recorded(data);
  if (recorded) {
    // A record too large or not a file is none the program wrote.
    const std::string text =
        read_small(data, kSwapRecord, kSwapRecordLimit).value_or(std::string());
    if (auto s = settle_recorded(data, text, told); !s) return s;
  } else if (fresh) {
    auto live = entry(data, kLive);
    if (!live) return std::unexpected(std::move(live.error()));
    const auto side_file_left = [&] {
      return std::ranges::any_of(
          kSideFiles, [&](std::string_view s) { return taken(data, with_suffix(kLive, s)); });
    };
    if (!*live && regular_file_stat(data, kFresh) && !side_file_left() &&
        reads_whole(data, kFresh)) {
      // An earlier release renamed the live file aside, with its log and map, and was killed
      // before putting the finished fresh file in its place.
      if (const int err = rename_no_replace(data, kFresh, kLive); err != 0) {
        return std::unexpected(OpError::fs_errno(shown(data, kFresh), err));
      }
      sync_renames(data);
      told.push_back(
          fmt::format("put the fresh index {} in place, which a process killed midway "
                      "left beside it",
                      path_text(shown(data, kLive))));
    } else if (auto s = remove_database(data, kFresh, Folders::Leave); !s) {
      return s;
    }
  }
  copies.settle(told);
  return {};
}

namespace {

Status settle_project(const store::RootDir& data) {
  std::vector<std::string> told;
  auto settled = settle(data, told);
  for (std::string& line : told) diag::notice("corvane::index", std::move(line));
  return settled;
}

}  // namespace

void settle_at_every_lock() { set_lock_taken_step(&settle_project); }

}  // namespace corvane::index::recovery
