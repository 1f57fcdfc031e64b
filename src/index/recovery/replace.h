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
#include "project/project.h"
#include "store/root_dir.h"

// Replacing the index file with one rebuilt from the project files, carrying over what the index
// alone holds (the audit log and the idempotency keys) as far as the old file gives it.
namespace corvane::index::recovery {

// Whether the live file is kept aside as a copy when its replacement goes in.
enum class Keep {
  // When rows of its history were left behind, which other tools may yet read from it; otherwise
  // the fresh content is copied into it.
  WhenRowsLeft,
  // Always: it is moved aside whole (no database, or one SQLite cannot open or write).
  Always,
};

// What a replacement did.
struct Replacement {
  RebuildCounts counts;
  CarriedHistory carried;
  // Where the old file is kept, when it is.
  std::optional<std::filesystem::path> kept;
  // Whether SQLite could read nothing of the old file, not even what tables it holds: its history
  // then stays in the copy.
  bool history_unread = false;
  // Why reading the old file's history failed, when it did: the history stays in the copy.
  std::optional<std::string> carry_failed;
  // Older copies removed, so that only the newest three recorded are kept.
  std::vector<std::filesystem::path> removed_copies;

  // The notice of a rebuild: `why` (the index's path and what was wrong with it), what became of
  // the history, and where the old file is kept.
  std::string told_rebuilt(std::string_view why) const;
  // The notice of a file moved aside: the index's path, what it `was` ("was not a database",
  // "was damaged" ...), where it went and what became of its history.
  std::string told_moved(std::string_view live, std::string_view was) const;
};

// The points between the steps of `replace_index`: the fresh file is whole; a step of the copy
// into the live file is written (its transaction still open); the fresh content is in place.
enum class ReplaceStep { Built, Copying, InPlace };

// Where the tests stop a replacement, as a kill would, or make room run out: called at each point.
// Only the test program defines it; in the programs it is absent.
[[gnu::weak]] void replace_step(ReplaceStep step);

// Replaces the index file of `project` (in its held `.corvane` folder `data`), the caller holding
// the project lock. In order:
//  1. `index.db.fresh` is made with the live file's page size, with the program's schema;
//  2. the history the live file gives is carried into it (`carry_history`); an empty live file is
//     not given to SQLite, which would take it for a new database and remove its log;
//  3. its rows are rebuilt from the project files;
//  4. it is put in place: copied into the live file through `live`'s connection in one
//     transaction, which every process that has the index open reads from then on, and the fresh
//     file's room given back to the disk as the copy takes its pages; or, when the live file is
//     kept (`Keep::Always`, rows of its history left behind, or no connection to it), swapped in
//     by renames (`swap_in_fresh`), the oldest recorded copies beyond three removed, and `live`
//     made to follow.
// The fresh files are removed however it ends (unless a swap left its record, by which the next
// process settles it); a failure leaves the index as it was and says so.
[[nodiscard]] Result<Replacement> replace_index(const Project& project,
                                                const store::RootDir& data,
                                                const IndexHandle* live, Keep keep);

// The words of a notice on what a carry kept and left behind.
std::string history_text(const CarriedHistory& carried);

}  // namespace corvane::index::recovery
