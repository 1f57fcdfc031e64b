#include "index/recovery/swap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "common/diag.h"
#include "common/fd.h"
#include "index/recovery/data_files.h"
#include "index/sqlite.h"
#include "project/project_lock.h"
#include "store/temporary_file.h"

namespace corvane::index::recovery {
namespace {

// The record of a swap under way: both files by identity, and the copy's name.
constexpr std::string_view kRecord = "index.db.swap";
constexpr std::size_t kRecordLimit = 4096;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  bool is(const std::optional<struct stat>& st) const {
    return st && st->st_dev == dev && st->st_ino == ino;
  }
};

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

// The entry `name` when it is a regular file; nothing otherwise, or when it cannot be looked at.
std::optional<struct stat> regular(const store::RootDir& data, std::string_view name) {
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

// The side files that follow the live file to the copy's name, each with its step.
struct SideStep {
  std::string_view suffix;
  SwapStep at;
};
constexpr SideStep kSideSteps[] = {
    {kLog, SwapStep::LogKept}, {kMap, SwapStep::MapKept}, {kJournal, SwapStep::JournalKept}};

// Moves what is at the live name's side files to the copy's: they belong to the file that left.
// One that cannot go there (the name taken) stays when it holds nothing a database needs (a map,
// an empty log), and is then removed; otherwise it is the error.
Status side_files_follow(const store::RootDir& data, std::string_view kept) {
  for (const SideStep& s : kSideSteps) {
    const std::string from = with_suffix(kLive, s.suffix);
    const int err = rename_no_replace(data, from, with_suffix(kept, s.suffix));
    if (err == 0 || err == ENOENT) continue;
    const auto st = regular(data, from);
    if (err == EEXIST && st && (s.suffix == kMap || st->st_size == 0)) {
      if (auto removed = remove_file(data, from); !removed) return removed;
      continue;
    }
    return std::unexpected(OpError::fs_errno(shown(data, from), err));
  }
  return {};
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

// Puts the fresh file in the live name, which is free, the side files there moved to the copy's
// names first.
Status finish(const store::RootDir& data, std::string_view kept) {
  if (auto s = side_files_follow(data, kept); !s) return s;
  if (const int err = rename_no_replace(data, kFresh, kLive); err != 0) {
    return std::unexpected(OpError::fs_errno(shown(data, kFresh), err));
  }
  sync_folder(data);
  return {};
}

// The swap the record names, finished or undone.
Status settle_recorded(const store::RootDir& data, std::string_view text,
                       std::vector<std::string>& told) {
  const std::optional<SwapRecord> record = parse_record(text);
  auto live = entry(data, kLive);
  auto fresh = entry(data, kFresh);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (record && record->fresh.is(*fresh) && !*live) {
    if (auto s = finish(data, record->kept); !s) return s;
    told.push_back(fmt::format("finished putting the fresh index {} in place, the old file kept "
                               "as {}, which a process killed midway left undone",
                               path_text(shown(data, kLive)), path_text(shown(data, record->kept))));
  } else if (record && record->fresh.is(*fresh)) {
    // The live file never left: the fresh one goes, and the damage it was to mend is met again.
    if (auto s = remove_database(data, kFresh); !s) return s;
    told.push_back(fmt::format("removed the fresh index {} that a process killed before putting it "
                               "in place left",
                               path_text(shown(data, kFresh))));
  } else if (*fresh && !(record && record->fresh.is(*live))) {
    if (auto s = remove_database(data, kFresh); !s) return s;
  }
  return remove_file(data, kRecord);
}

// A copy's name that is the live file itself, left by an earlier release killed between linking
// the live file and renaming the fresh one over it: the name goes, and the log and map it took
// from the live file go back where the live file has none.
void give_back_linked_copy(const store::RootDir& data, std::string_view name,
                           const struct stat& live, std::vector<std::string>& told) {
  const auto copy = regular(data, name);
  if (!copy || copy->st_dev != live.st_dev || copy->st_ino != live.st_ino) return;
  for (std::string_view suffix : {kLog, kMap}) {
    (void)rename_no_replace(data, with_suffix(name, suffix), with_suffix(kLive, suffix));
  }
  if (remove_file(data, name)) {
    told.push_back(fmt::format("removed {}, a second name of the index file {} that an interrupted "
                               "replacement left",
                               path_text(shown(data, name)), path_text(shown(data, kLive))));
  }
}

}  // namespace

Result<KeptCopy> swap_in_fresh(const store::RootDir& data, const std::string& kept_name) {
  const auto live = regular(data, kLive);
  if (!live) return std::unexpected(not_a_file(data, kLive));
  const auto fresh = regular(data, kFresh);
  if (!fresh) return std::unexpected(not_a_file(data, kFresh));
  if (auto s = ready_fresh(data, live->st_mode); !s) return std::unexpected(std::move(s.error()));
  // What is neither a file nor a folder at the copy's journal name (a link, a FIFO) goes: SQLite
  // opens that name beside the copy whenever someone reads it. A name with more there is taken
  // (`free_copy_name`).
  if (auto journal = entry(data, with_suffix(kept_name, kJournal));
      journal && *journal && !S_ISREG((*journal)->st_mode) && !S_ISDIR((*journal)->st_mode)) {
    if (auto s = remove_file(data, with_suffix(kept_name, kJournal)); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  const KeptCopy kept{kept_name, live->st_dev, live->st_ino};
  const SwapRecord record{{fresh->st_dev, fresh->st_ino}, {live->st_dev, live->st_ino}, kept_name};
  step(SwapStep::Recorded);
  // The copy is recorded first: a record naming a copy that never came is dropped when read.
  if (auto s = record_copy(data, kept); !s) return std::unexpected(std::move(s.error()));
  if (auto s = write_small(data, kRecord, record_text(record)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  std::vector<std::pair<std::string, std::string>> moved;
  const auto undo = [&](std::string_view at, int err) -> Result<KeptCopy> {
    bool undone = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      undone = undone && rename_no_replace(data, it->second, it->first) == 0;
    }
    // What could not be undone is settled from the record by the next process.
    if (undone) (void)remove_file(data, kRecord);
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
  sync_folder(data);
  step(SwapStep::Done);
  // A record left here names a swap that is finished, which the next process sees and removes.
  (void)remove_file(data, kRecord);
  return kept;
}

bool swap_recorded(const store::RootDir& data) { return taken(data, kRecord); }

Status settle(const store::RootDir& data, std::vector<std::string>& told) {
  // One listing tells what there is to settle; nothing to do costs that alone.
  bool recorded = false;
  bool fresh = false;
  std::vector<std::string> copies;
  const Fd folder(::openat(data.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) {
    FolderReader listing(folder.get());
    while (const dirent64* de = listing.next()) {
      const std::string_view name = de->d_name;
      recorded = recorded || name == kRecord;
      fresh = fresh || name.starts_with(kFresh);
      if (name.starts_with("index.db.damaged-") && is_copy_name(name)) copies.emplace_back(name);
    }
  } else {
    // A folder this user may not list: what must be settled is still looked for by name.
    recorded = taken(data, kRecord);
    fresh = taken(data, kFresh);
  }
  if (recorded) {
    // A record too large or not a file is none the program wrote.
    const std::string text = read_small(data, kRecord, kRecordLimit).value_or(std::string());
    if (auto s = settle_recorded(data, text, told); !s) return s;
  } else if (fresh) {
    auto live = entry(data, kLive);
    if (!live) return std::unexpected(std::move(live.error()));
    const auto side_file_left = [&] {
      return std::ranges::any_of(kSideFiles,
                                 [&](std::string_view s) { return taken(data, with_suffix(kLive, s)); });
    };
    if (!*live && regular(data, kFresh) && !side_file_left() && reads_whole(data, kFresh)) {
      // An earlier release renamed the live file aside, with its log and map, and was killed
      // before putting the finished fresh file in its place.
      if (const int err = rename_no_replace(data, kFresh, kLive); err != 0) {
        return std::unexpected(OpError::fs_errno(shown(data, kFresh), err));
      }
      sync_folder(data);
      told.push_back(fmt::format("put the fresh index {} in place, which a process killed midway "
                                 "left beside it",
                                 path_text(shown(data, kLive))));
    } else if (auto s = remove_database(data, kFresh); !s) {
      return s;
    }
  }
  if (copies.empty()) return {};
  const auto live = regular(data, kLive);
  for (const std::string& name : copies) {
    if (live) give_back_linked_copy(data, name, *live, told);
    tidy_copy(data, name);
  }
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
