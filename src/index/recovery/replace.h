#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "index/recovery/carry.h"
#include "index/recovery/kept_copies.h"
#include "project/project.h"
#include "store/root_dir.h"

// Replacing the index file with one rebuilt from the project files, carrying over what the index
// alone holds (the audit log and the idempotency keys) as far as the old file gives it.
namespace corvane::index::recovery {

// Whether the live file is kept aside as a copy when its replacement goes in.
enum class Keep {
  // When its history was not all carried (rows left behind, which other tools may yet read from
  // it, or tables SQLite could not read); otherwise the fresh content is copied into it.
  WhenRowsLeft,
  // Always: it is moved aside whole (no database, or one SQLite cannot open or write).
  Always,
};

// What a replacement did.
struct Replacement {
  RebuildCounts counts;
  CarriedHistory carried;
  // Where the old file is kept, when it is still there as the file that left the live name.
  std::optional<std::filesystem::path> kept;
  // Whether that copy stays until the user removes it: it holds history found nowhere else, or
  // history read only under a header SQLite refused. Otherwise it is removed once `kKeptCopies`
  // newer copies are kept.
  bool kept_until_removed = false;
  // Whether the old file held nothing (no bytes, and no log holding a commit): no history, and no
  // copy is kept of it.
  bool held_nothing = false;
  // Whether SQLite could read nothing of the old file, not even what tables it holds: its history
  // then stays in the copy.
  bool history_unread = false;
  // Why reading the old file's history failed, when it did: the history stays in the copy.
  std::optional<std::string> carry_failed;
  // Older copies removed, whose history was all carried and that have enough newer ones.
  std::vector<std::filesystem::path> removed_copies;
  // What `.corvane` keeps once the old file is kept there, that copy among it.
  KeptTotal kept_total;
  // What failed after the fresh file went into place, in words for a warning each: the index is
  // replaced all the same.
  std::vector<std::string> warnings;

  // The notice of a rebuild: `why` (the index's path and what was wrong with it), what became of
  // the history, and where the old file is kept and for how long, with how many copies `.corvane`
  // keeps then.
  std::string told_rebuilt(std::string_view why) const;
  // The notice of a file moved aside: the index's path, what it `was` ("was not a database",
  // "was damaged" ...), where it went and for how long, with how many copies `.corvane` keeps
  // then, and what became of its history.
  std::string told_moved(std::string_view live, std::string_view was) const;
};

// The points between the steps of `replace_index`: the fresh file is whole; a step of the copy
// into the live file is written (its transaction still open); the fresh content is in place.
enum class ReplaceStep { Built, Copying, InPlace };

// Where the tests stop a replacement, as a kill would, or make room run out: called at each point.
// Only the test program defines it; in the programs it is absent.
[[gnu::weak]] void replace_step(ReplaceStep step);

// Replaces the index file of `project` (in its held `.corvane` folder `data`), the caller holding
// the project lock, in four steps (what `.corvane` holds and what each state leads to is told in
// src/index/recovery/README.md):
//  1. the live file is looked at: folded with its log through `live`'s connection where there is
//     one, whether it holds anything, its page size;
//  2. `index.db.fresh` is made with that page size and the program's schema, and the history the
//     live file gives is carried into it (`carry_history`): read by SQLite as the file stands, or,
//     when SQLite reads nothing of it so, from a copy of what its pages give
//     (`write_readable_copy`); an empty file is never given to SQLite, which would take it for a
//     new database and remove its log;
//  3. its rows are rebuilt from the project files;
//  4. it is put in place: copied into the live file through `live`'s connection in one
//     transaction, which every process that has the index open reads from then on, and the fresh
//     file's room given back to the disk as the copy takes its pages; or, when the live file is
//     kept (`Keep::Always`, rows of its history left behind, or no connection to it), swapped in
//     by renames (`swap_in_fresh`), the copy recorded as one that may go in time when its history
//     was all carried (and removed at once when the old file held nothing), the older copies that
//     may go removed (`remove_older_copies`), and `live` made to follow.
// The fresh files are removed however it ends (unless a swap left its record, by which the next
// process settles it); a failure before the fresh file is in place leaves the index as it was and
// says so, and what fails after it is a warning of the replacement.
[[nodiscard]] Result<Replacement> replace_index(const Project& project,
                                                const store::RootDir& data,
                                                const IndexHandle* live, Keep keep);

// The words of a notice on what a carry kept and left behind.
std::string history_text(const CarriedHistory& carried);

}  // namespace corvane::index::recovery
