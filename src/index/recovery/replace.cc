#include "index/recovery/replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/fd.h"
#include "common/unicode.h"
#include "index/recovery/carry.h"
#include "index/recovery/data_files.h"
#include "index/recovery/kept_copies.h"
#include "index/recovery/readable.h"
#include "index/recovery/state.h"
#include "index/recovery/swap.h"
#include "project/data_dir.h"

namespace corvane::index::recovery {
namespace {

namespace fs = std::filesystem;

// Nobody else opens the fresh file, and a rebuild killed midway starts again from the index: it
// needs neither a journal on the disk nor a write-ahead log, which would hold the whole rebuild
// once more. The journal in memory still undoes a file's rows that break a constraint.
constexpr std::string_view kFreshJournal = "PRAGMA journal_mode = MEMORY";

// SQLite's page size for a new database.
constexpr std::int64_t kDefaultPageSize = 4096;

void at(ReplaceStep step) {
  if (replace_step != nullptr) replace_step(step);
}

// A line for the user, whatever the names in it hold: one line, harmless on a terminal.
std::string one_line(std::string_view text) {
  std::string line = unicode::terminal_text(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return line;
}

// The error with more words after its own, of the same kind.
OpError followed_by(const OpError& error, std::string_view more) {
  switch (error.kind()) {
    case OpError::Kind::Fs: {
      IoError cause = *error.cause();
      cause.text += more;
      return OpError::fs(error.path(), std::move(cause));
    }
    case OpError::Kind::Parse:
      return OpError::parse(error.path(), error.message() + std::string(more));
    case OpError::Kind::Search:
      return OpError::search(error.message() + std::string(more))
          .with_sqlite_code(error.sqlite_code());
    case OpError::Kind::Serialization:
      return OpError::serialization(error.message() + std::string(more));
    case OpError::Kind::Internal:
      return OpError::internal(error.message() + std::string(more));
    case OpError::Kind::Index:
      break;
  }
  return OpError::index(error.message() + std::string(more)).with_sqlite_code(error.sqlite_code());
}

// Gives the room of a database file's pages back to the disk as a copy of it takes them: all but
// the first page, which the copy reads again at each step, are no longer read. A file system that
// cannot punch holes keeps them. Its descriptor must be closed only after SQLite's connection to
// the file: closing one drops the process's locks on the file.
class PagesGivenBack {
 public:
  PagesGivenBack(const store::RootDir& data, std::int64_t page_size) : page_size_(page_size) {
    const std::string name(kFresh);
    if (const int fd = ::openat(data.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        fd >= 0) {
      fd_ = Fd(fd);
    }
  }

  // The first `pages` pages are copied.
  void up_to(std::int64_t pages) {
    if (!fd_.valid() || !punches_ || pages <= given_) return;
    punches_ = ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           given_ * page_size_, (pages - given_) * page_size_) == 0;
    if (punches_) given_ = pages;
  }

 private:
  Fd fd_;
  std::int64_t page_size_;
  std::int64_t given_ = 1;
  bool punches_ = true;
};

// The fresh file and its side files, removed when the replacement ends, unless a swap's record
// names them: the next process finishes or undoes that swap from what it finds.
class FreshFiles {
 public:
  explicit FreshFiles(const store::RootDir& data) : data_(data) {}
  ~FreshFiles() {
    if (!swap_recorded(data_)) (void)remove_database(data_, kFresh);
  }
  FreshFiles(const FreshFiles&) = delete;
  FreshFiles& operator=(const FreshFiles&) = delete;

 private:
  const store::RootDir& data_;
};

// The size of the live file's pages: its connection's, else its header's when it is a database
// SQLite can use, else SQLite's default.
std::int64_t live_page_size(const store::RootDir& data, const IndexHandle* live) {
  if (live != nullptr) {
    if (auto lock = live->lock()) {
      auto stmt = lock->conn().prepare("PRAGMA page_size");
      if (stmt) {
        if (auto row = stmt->step(); row && *row) return stmt->column_int64(0);
      }
    }
  }
  const std::uint32_t from_header = header_page_size(data, kLive);
  return from_header != 0 ? from_header : kDefaultPageSize;
}

// Whether SQLite reads the list of tables of `name`, with a connection of its own for reading,
// as the carry reads it (the entries of a schema it cannot parse passed over); never asked of an
// empty file, which SQLite would take for a new database, removing its log.
bool schema_readable(const store::RootDir& data, std::string_view name) {
  auto conn = sqlite::Connection::open_in(data, name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return false;
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return false;
  auto row = stmt->step();
  return row.has_value();
}

}  // namespace

std::string history_text(const CarriedHistory& carried) {
  const auto entries = [](std::uint64_t n) {
    return fmt::format("{} audit entr{}", n, n == 1 ? "y" : "ies");
  };
  const auto keys = [](std::uint64_t n) {
    return fmt::format("{} idempotency key{}", n, n == 1 ? "" : "s");
  };
  // A count of rows left behind that is only the least it can be says so.
  const auto at_least = [](bool exact) { return exact ? "" : "at least "; };
  std::string text = fmt::format("kept {} and {}", entries(carried.entries), keys(carried.keys));
  std::string left;
  if (carried.entries_left + carried.keys_left > 0 ||
      (!carried.out_of_time && carried.left_some())) {
    left = fmt::format("{}{} and {}{} that could not be read or were not as Corvane writes them",
                       at_least(carried.entries_left_exact), entries(carried.entries_left),
                       at_least(carried.keys_left_exact), keys(carried.keys_left));
  }
  // Rows the time for reading did not reach may read well: they are told apart.
  if (carried.out_of_time) {
    left += fmt::format("{}{}{} and {}{} not read in time", left.empty() ? "" : ", and ",
                        at_least(carried.entries_left_exact), entries(carried.entries_unread),
                        at_least(carried.keys_left_exact), keys(carried.keys_unread));
  }
  if (!left.empty()) text += "; left behind " + left;
  return text;
}

namespace {

// The words of the copies removed; empty for none.
std::string removed_text(const std::vector<fs::path>& removed) {
  if (removed.empty()) return {};
  std::string names;
  for (const fs::path& p : removed) names += (names.empty() ? "" : ", ") + path_text(p);
  return fmt::format("; removed the older cop{} {}, whose history was all carried, as {} newer "
                     "copies are kept",
                     removed.size() == 1 ? "y" : "ies", names, kKeptCopies);
}

// For how long a copy is kept.
std::string kept_for(bool until_removed) {
  return until_removed ? "until you remove it"
                       : fmt::format("until {} newer copies are kept", kKeptCopies);
}

// The words of what `.corvane` keeps, once a copy is kept there: every copy, not only this one.
std::string total_text(const std::filesystem::path& kept, const KeptTotal& total) {
  return "; " + kept_total_text(kept.parent_path(), total);
}

}  // namespace

std::string Replacement::told_rebuilt(std::string_view why) const {
  if (held_nothing && !kept) {
    return one_line(fmt::format("{}; rebuilt it from the project files{}", why,
                                removed_text(removed_copies)));
  }
  std::string line =
      fmt::format("{}; rebuilt it from the project files and {}", why, history_text(carried));
  if (kept) {
    if (history_unread) line += " (the audit history and idempotency keys stay in the old file)";
    line += fmt::format("; the old file is kept as {} {}", path_text(*kept),
                        kept_for(kept_until_removed));
  }
  line += removed_text(removed_copies);
  if (kept) line += total_text(*kept, kept_total);
  return one_line(line);
}

std::string Replacement::told_moved(std::string_view live, std::string_view was) const {
  const std::string removed = removed_text(removed_copies);
  if (!kept) {
    // Nothing is left of the old file: what was carried is all there is.
    if (held_nothing) {
      return one_line(
          fmt::format("{} {}; built a fresh index in its place from the project files{}", live,
                      was, removed));
    }
    return one_line(
        fmt::format("{} {}; built a fresh index in its place from the project files; {}{}", live,
                    was, history_text(carried), removed));
  }
  const std::string moved = fmt::format("{} {}; moved it to {} and built a fresh index from the "
                                        "project files; ",
                                        live, was, path_text(*kept));
  const std::string stays =
      fmt::format("; the moved file is kept {}", kept_for(kept_until_removed));
  const std::string total = total_text(*kept, kept_total);
  if (carry_failed) {
    return one_line(
        fmt::format("{}kept none of its history, which stays in the moved file ({}){}{}{}", moved,
                    *carry_failed, stays, removed, total));
  }
  std::string history = history_text(carried);
  if (carried.left_some()) {
    history += " (those stay in the moved file)";
  } else if (history_unread) {
    // A mended header, say, makes its rows readable again.
    history += " (the audit history and idempotency keys stay in the moved file)";
  }
  return one_line(moved + history + stays + removed + total);
}

namespace {

// What the live file is, as the replacement finds it before it writes anything.
struct LiveFile {
  // Whether it holds nothing: no bytes, and no log holding a commit.
  bool holds_nothing = false;
  std::int64_t page_size = kDefaultPageSize;
  Keep keep = Keep::WhenRowsLeft;
};

// The error of a step before the fresh file is in place: what the rebuild wrote goes again, and
// the error says so.
OpError failed(const store::RootDir& data, const OpError& error) {
  return followed_by(error, fmt::format("; the index is as it was, and the files the rebuild "
                                        "wrote are removed ({})",
                                        path_text(shown(data, kFresh))));
}

// Step 1: what is there. Files a killed replacement left go first, and the live file is folded
// with its log where a connection to it can (it may hold the pages of a write that was undone, a
// rebuild in place that met the damage): the room goes back to the disk before the fresh file
// takes it, and the file becomes whole on its own, should it be kept.
Result<LiveFile> look_at_live(const store::RootDir& data, const IndexHandle* live, Keep keep) {
  for (std::string_view name : {kFresh, kReadable}) {
    if (auto s = remove_database(data, name); !s) return std::unexpected(std::move(s.error()));
  }
  // SQLite opens the journal's name of the file it reads; a link or a special file there would
  // take it elsewhere.
  if (auto s = check_data_file(data, with_suffix(kLive, kJournal)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  LiveFile file{.keep = keep};
  if (live != nullptr) {
    if (auto lock = live->lock()) {
      // A log SQLite cannot fold in is damaged (a commit claiming more pages than there are):
      // copying into the file would go through it, and SQLite's copy may end the process there.
      // The file is kept whole with its log instead.
      auto folded = lock->conn().checkpoint("TRUNCATE");
      if (!folded && damage_of(folded.error().sqlite_code()) != Damage::None) {
        file.keep = Keep::Always;
      }
    }
  }
  file.holds_nothing = holds_nothing(data, kLive);
  file.page_size = live_page_size(data, live);
  return file;
}

// The readable copy made for a carry, removed when the carry is done with it.
class ReadableFiles {
 public:
  explicit ReadableFiles(const store::RootDir& data) : data_(data) {}
  ~ReadableFiles() { (void)remove_database(data_, kReadable); }
  ReadableFiles(const ReadableFiles&) = delete;
  ReadableFiles& operator=(const ReadableFiles&) = delete;

 private:
  const store::RootDir& data_;
};

// Step 2: carries the history the old file gives into `fresh`. SQLite reads the live file as it
// stands when it reads its tables so; otherwise (a file of no bytes, whose log it would remove; a
// log or a header it refuses) a copy of what the file's pages give is read instead. A failure to
// read the old file keeps it whole; any other failure is the error.
Status carry_step(const IndexHandle& fresh, const store::RootDir& data, LiveFile& file,
                  Replacement& done) {
  if (file.holds_nothing) {
    done.held_nothing = true;
    return {};
  }
  const ReadableFiles readable(data);
  std::string_view source = kLive;
  if (is_empty_file(data, kLive) || !schema_readable(data, kLive)) {
    auto copy = write_readable_copy(data, kLive, kReadable);
    if (!copy) {
      done.carry_failed = copy.error().to_string();
      done.history_unread = true;
      file.keep = Keep::Always;
      return {};
    }
    if (*copy) {
      source = kReadable;
      // Rows read under a mended header, or a log's transactions left out: the old file holds
      // history the carry did not take.
      done.kept_until_removed = (*copy)->header_mended || (*copy)->log_left_out;
    } else if (is_empty_file(data, kLive)) {
      // A log with commits and no database in it: nothing SQLite could read.
      done.history_unread = true;
      return {};
    }
  }
  auto carried = carry_history(fresh, data, source);
  if (carried) {
    done.carried = *carried;
  } else if (damage_of(carried.error().sqlite_code()) != Damage::None) {
    // The old file gave out before its history could be read: it stays there, in the copy.
    done.carry_failed = carried.error().to_string();
    file.keep = Keep::Always;
  } else {
    return std::unexpected(std::move(carried.error()));
  }
  done.history_unread =
      done.carry_failed || (done.carried.entries + done.carried.keys == 0 &&
                            !done.carried.left_some() && !schema_readable(data, source));
  return {};
}

// Step 3: the derived rows, from the project files.
Status build_step(const IndexHandle& fresh, const Project& project, Replacement& done) {
  auto counts = rebuild_all(fresh, project);
  if (!counts) return std::unexpected(std::move(counts.error()));
  done.counts = *counts;
  at(ReplaceStep::Built);
  return {};
}

// Whether every row of the old file's history is in the fresh index: only then may a copy of it
// go in time.
bool all_carried(const Replacement& done) {
  return !done.carry_failed && !done.history_unread && !done.carried.left_some() &&
         !done.kept_until_removed;
}

// After the swap, what becomes of the copy `kept`: removed when the old file held nothing;
// recorded as one that may go in time when its history was all carried.
void settle_copy(const store::RootDir& data, const LiveFile& file, KeptCopy kept,
                 Replacement& done) {
  if (file.holds_nothing && still_there(data, kept) && holds_nothing(data, kept.name) &&
      remove_database(data, kept.name)) {
    return;
  }
  done.kept_until_removed = !all_carried(done);
  if (done.kept_until_removed) return;
  kept.carried = true;
  if (auto s = record_copy(data, kept); !s) {
    done.kept_until_removed = true;
    done.warnings.push_back(one_line(fmt::format(
        "the old index file {} stays until you remove it, as recording that its history was all "
        "carried failed ({})",
        path_text(shown(data, kept.name)), s.error().to_string())));
  }
}

// Step 4, when the old file is kept: the fresh file goes into place by renames. What fails after
// the renames is a warning: the index is replaced.
Status swap_step(const store::RootDir& data, const IndexHandle* live,
                 std::optional<IndexHandle>& fresh, const LiveFile& file, Replacement& done) {
  {
    // The fresh file goes into place as the index is written, with a log; its connection is
    // closed before, which leaves no log behind.
    auto lock = fresh->lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto s = lock->conn().execute_batch("PRAGMA journal_mode = WAL"); !s) return s;
  }
  fresh.reset();
  auto name = free_copy_name(data);
  if (!name) return std::unexpected(std::move(name.error()));
  auto kept = swap_in_fresh(data, *name);
  if (!kept) return std::unexpected(std::move(kept.error()));
  at(ReplaceStep::InPlace);
  settle_copy(data, file, *kept, done);
  for (const std::string& removed : remove_older_copies(data)) {
    done.removed_copies.push_back(shown(data, removed));
  }
  if (live != nullptr) {
    if (auto followed = live->follow_replacement(); !followed) {
      done.warnings.push_back(one_line(fmt::format(
          "the index {} was replaced, but opening the new file failed ({}); the next call opens "
          "it",
          path_text(shown(data, kLive)), followed.error().to_string())));
    }
  }
  // The copy is named only as long as it is the file that left the live name. The old file's
  // log was folded into it above, unless a reader held that back: then the log stays with it.
  if (still_there(data, *kept)) {
    done.kept = shown(data, kept->name);
    tidy_copy(data, kept->name);
    done.kept_total = count_kept(data);
  }
  return {};
}

// Step 4, when the old file is not kept: the fresh content is copied into the live file through
// its connection, in one transaction.
Status copy_step(const store::RootDir& data, const IndexHandle& live, const IndexHandle& fresh,
                 std::int64_t page_size) {
  PagesGivenBack given_back(data, page_size);
  if (auto s = replace_index_content(live, fresh,
                                     [&](std::int64_t copied) {
                                       at(ReplaceStep::Copying);
                                       given_back.up_to(copied);
                                     });
      !s) {
    // The index's log holds the pages of the copy that was undone: it gives that room back.
    if (auto lock = live.lock()) (void)lock->conn().checkpoint("TRUNCATE");
    return s;
  }
  at(ReplaceStep::InPlace);
  return {};
}

}  // namespace

Result<Replacement> replace_index(const Project& project, const store::RootDir& data,
                                  const IndexHandle* live, Keep keep) {
  auto file = look_at_live(data, live, keep);
  if (!file) return std::unexpected(std::move(file.error()));
  // Declared before the fresh index, so that its connection is closed when the files go.
  const FreshFiles fresh_files(data);
  std::optional<IndexHandle> fresh;
  if (auto opened = IndexHandle::open_in(data, kFresh, file->page_size); !opened) {
    return std::unexpected(failed(data, opened.error()));
  } else {
    fresh.emplace(std::move(*opened));
  }
  if (auto lock = fresh->lock(); !lock) {
    return std::unexpected(failed(data, lock.error()));
  } else if (auto s = lock->conn().execute_batch(kFreshJournal); !s) {
    return std::unexpected(failed(data, s.error()));
  }
  Replacement done;
  if (auto s = carry_step(*fresh, data, *file, done); !s) {
    return std::unexpected(failed(data, s.error()));
  }
  if (auto s = build_step(*fresh, project, done); !s) {
    return std::unexpected(failed(data, s.error()));
  }
  // A file whose history was not all carried is kept.
  const bool swapped = file->keep == Keep::Always || live == nullptr || !all_carried(done);
  const Status put = swapped ? swap_step(data, live, fresh, *file, done)
                             : copy_step(data, *live, *fresh, file->page_size);
  if (!put) return std::unexpected(failed(data, put.error()));
  return done;
}

}  // namespace corvane::index::recovery
