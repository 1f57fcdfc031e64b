#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "index/log_pairing.h"
#include "store/root_dir.h"

// Taking a write-ahead log away from the index file's name when SQLite must not apply it to the
// file there (index/log_pairing.h): it was written for another file, or it is not the log the map
// that processes share names.
namespace corvane::index::recovery {

// Moves the index file's log (`index.db-wal`, while it is still the file `log`) away from the
// name: beside the database file it was written for, as that file's `-wal`, when that file is in
// the folder under another name (a file renamed aside there) and has no log; otherwise to
// `index.db-wal.aside-<UTC time>`. The map (`index.db-shm`) is removed with it when `map_too`:
// processes that have it keep it until they let go of the index, and SQLite makes a new one from
// the log at the name for the others. The caller holds the project lock. Returns the line that
// tells the user; nothing when the log at the name is no longer `log`.
[[nodiscard]] Result<std::optional<std::string>> set_log_aside(const store::RootDir& data,
                                                               sqlite::FileId log, bool map_too);

// Removes the index file's map, so that SQLite makes it anew from the log at the name; processes
// that have the old one keep it until they let go of the index.
void remove_map(const store::RootDir& data);

}  // namespace corvane::index::recovery
