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

// Whether SQLite reads the list of tables of the live file, with a connection of its own for
// reading; never asked of an empty file (see `replace_index`).
bool schema_readable(const store::RootDir& data) {
  auto conn = sqlite::Connection::open_in(data, kLive, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return false;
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
  return fmt::format("; removed the older cop{} {}, as only the newest {} are kept",
                     removed.size() == 1 ? "y" : "ies", names, kKeptCopies);
}

}  // namespace

std::string Replacement::told_rebuilt(std::string_view why) const {
  std::string line =
      fmt::format("{}; rebuilt it from the project files and {}", why, history_text(carried));
  if (history_unread) line += " (the audit history and idempotency keys stay in the old file)";
  if (kept) line += "; the old file is kept as " + path_text(*kept);
  return one_line(line + removed_text(removed_copies));
}

std::string Replacement::told_moved(std::string_view live, std::string_view was) const {
  if (carry_failed) {
    return one_line(fmt::format(
        "{} {}; moved it to {} and built a fresh index from the project files; kept none of its "
        "history, which stays in the moved file ({}){}",
        live, was, kept ? path_text(*kept) : std::string(), *carry_failed,
        removed_text(removed_copies)));
  }
  std::string history = history_text(carried);
  if (carried.left_some()) {
    history += " (those stay in the moved file)";
  } else if (history_unread) {
    // A mended header, say, makes its rows readable again.
    history += " (the audit history and idempotency keys stay in the moved file)";
  }
  const std::string moved = kept ? fmt::format("; moved it to {}", path_text(*kept)) : "";
  return one_line(fmt::format("{} {}{} and built a fresh index from the project files; {}{}", live,
                              was, moved, history, removed_text(removed_copies)));
}

Result<Replacement> replace_index(const Project& project, const store::RootDir& data,
                                  const IndexHandle* live, Keep keep) {
  const fs::path fresh_path = shown(data, kFresh);
  // What the rebuild wrote goes again when it fails, and the error says so.
  const auto failed = [&](const OpError& error) -> Result<Replacement> {
    return std::unexpected(followed_by(
        error, fmt::format("; the index is as it was, and the files the rebuild wrote are removed "
                           "({})",
                           path_text(fresh_path))));
  };
  if (auto s = remove_database(data, kFresh); !s) return std::unexpected(std::move(s.error()));
  // SQLite opens the journal's name of the file it reads; a link or a special file there would
  // take it elsewhere.
  if (auto s = check_data_file(data, with_suffix(kLive, kJournal)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  const bool empty = is_empty_file(data, kLive);
  const std::int64_t page_size = live_page_size(data, live);
  if (live != nullptr) {
    // The live file's log may hold the pages of a write that was undone (a rebuild in place that
    // met the damage): the room goes back to the disk before the fresh file takes it, and the
    // file becomes whole on its own, should it be kept.
    if (auto lock = live->lock()) {
      // A log SQLite cannot fold in is damaged (a commit claiming more pages than there are):
      // copying into the file would go through it, and SQLite's copy may end the process there.
      // The file is kept whole with its log instead.
      auto folded = lock->conn().checkpoint("TRUNCATE");
      if (!folded && damage_of(folded.error().sqlite_code()) != Damage::None) keep = Keep::Always;
    }
  }

  // Declared before the fresh index, so that its connection is closed when the files go.
  const FreshFiles fresh_files(data);
  Replacement done;
  std::optional<IndexHandle> fresh;
  if (auto opened = IndexHandle::open_in(data, kFresh, page_size); !opened) {
    return failed(opened.error());
  } else {
    fresh.emplace(std::move(*opened));
  }
  if (auto lock = fresh->lock(); !lock) {
    return failed(lock.error());
  } else if (auto s = lock->conn().execute_batch(kFreshJournal); !s) {
    return failed(s.error());
  }
  if (!empty) {
    auto carried = carry_history(*fresh, data, kLive);
    if (carried) {
      done.carried = *carried;
    } else if (damage_of(carried.error().sqlite_code()) != Damage::None) {
      // The old file gave out before its history could be read: it stays there, in the copy.
      done.carry_failed = carried.error().to_string();
      keep = Keep::Always;
    } else {
      return failed(carried.error());
    }
  }
  done.history_unread = done.carry_failed ||
                        (done.carried.entries + done.carried.keys == 0 &&
                         !done.carried.left_some() && (empty || !schema_readable(data)));
  auto counts = rebuild_all(*fresh, project);
  if (!counts) return failed(counts.error());
  done.counts = *counts;
  at(ReplaceStep::Built);

  if (keep == Keep::Always || live == nullptr || done.carried.left_some()) {
    {
      // The fresh file goes into place as the index is written, with a log; its connection is
      // closed before, which leaves no log behind.
      auto lock = fresh->lock();
      if (!lock) return failed(lock.error());
      if (auto s = lock->conn().execute_batch("PRAGMA journal_mode = WAL"); !s) {
        return failed(s.error());
      }
    }
    fresh.reset();
    auto name = free_copy_name(data);
    if (!name) return failed(name.error());
    auto kept = swap_in_fresh(data, *name);
    if (!kept) return failed(kept.error());
    done.kept = shown(data, kept->name);
    at(ReplaceStep::InPlace);
    if (empty && is_empty_file(data, kept->name) &&
        (!taken(data, with_suffix(kept->name, kLog)) ||
         is_empty_file(data, with_suffix(kept->name, kLog)))) {
      // Nothing was in it: no copy is worth keeping.
      if (remove_database(data, kept->name)) done.kept.reset();
    }
    for (const std::string& removed : remove_older_copies(data)) {
      done.removed_copies.push_back(shown(data, removed));
    }
    if (live != nullptr) {
      if (auto followed = live->follow_replacement(); !followed) {
        return std::unexpected(followed_by(
            followed.error(), fmt::format(" (rebuilt {} and kept the old file as {})",
                                          path_text(shown(data, kLive)), path_text(*done.kept))));
      }
    }
    // The old file's log was folded into it above, unless a reader held that back: then the log
    // stays with it.
    if (done.kept) tidy_copy(data, kept->name);
    return done;
  }

  PagesGivenBack given_back(data, page_size);
  if (auto s = replace_index_content(*live, *fresh,
                                     [&](std::int64_t copied) {
                                       at(ReplaceStep::Copying);
                                       given_back.up_to(copied);
                                     });
      !s) {
    // The index's log holds the pages of the copy that was undone: it gives that room back.
    if (auto lock = live->lock()) (void)lock->conn().checkpoint("TRUNCATE");
    return failed(s.error());
  }
  at(ReplaceStep::InPlace);
  return done;
}

}  // namespace corvane::index::recovery
