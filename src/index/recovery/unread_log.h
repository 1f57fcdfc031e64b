#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "index/index_db.h"
#include "store/root_dir.h"

// A log at the index's name beside no index file, or beside one of no bytes. SQLite, making the
// missing file or opening the empty one, removes the log beside it unread (its pager does so
// before it reads any log), and that log may hold commits found nowhere else: those a server had
// not folded yet when someone moved `index.db` aside or removed it. So, under the project lock and
// before SQLite meets the file, such a log goes beside the file it was written for when that file
// is still in the folder under another name; otherwise, beside a missing file, it is kept as the
// log of a copy of no bytes (`index.db.damaged-<UTC time>`, the form in which an index file whose
// pages are all in its log is kept), whose history is carried into the new index. An empty file
// beside such a log is moved aside whole with it by the replacement (src/index/recovery/README.md).
namespace corvane::index::recovery {

// What became of a log that SQLite would have removed unread.
struct UnreadLog {
  // The line that tells the user, once the log went beside its own file.
  std::optional<std::string> told;
  // The copy the log was kept with, as its own log, beside a missing index file: its history
  // belongs in the new index (`carry_unread_log`).
  std::optional<std::string> copy;
};

// Looks at `index.db` (one `stat`; nothing more when it has bytes, or is no regular file) and,
// when it is missing or empty beside a log holding commits, takes that log away from its name as
// told above, with the map beside it and the record of the log's file. The caller holds the
// project lock and makes or opens the index next. A log that cannot be taken away is the error:
// the index is not made over it.
[[nodiscard]] Result<UnreadLog> keep_unread_log(const store::RootDir& data);

// Carries into `index`, the index just made in place of the missing file under the same hold of
// the project lock, the history the copy `copy` and its log give (as a replacement carries an
// empty file's), lists the copy as one that may go in time when all of it was carried, and gives
// the line that tells the user. An index that holds history already (made meanwhile by another
// program) is given none of it: the copy then stays.
std::string carry_unread_log(const IndexHandle& index, const store::RootDir& data,
                             const std::string& copy);

}  // namespace corvane::index::recovery
