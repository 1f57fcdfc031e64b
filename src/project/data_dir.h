#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "store/root_dir.h"

// `.corvane`, the project's data folder: the index with its side files, the project lock, the list
// of unfinished changes, comments, templates and themes. It is opened once, when the project is,
// and every file of it that the program keeps (the index, its -wal, -shm and -journal,
// `project.lock`, `pending-reindex`) is reached through that open folder by its name alone, never
// by a path: a `.corvane` swapped for a link later, even one leading to another project's, changes
// nothing of what these files are. Another folder put at the name (a copy restored over it), or
// none, is followed before the next operation and at the next take of the project lock
// (`follow_data_dir`), so that a long-running process writes where every new one does; a link
// there is refused instead. The folder's own entries are never followed either: a link or a
// special file in place of one of them is refused, with a message saying to remove it.
namespace corvane {

inline constexpr std::string_view kDataDirName = ".corvane";

// Opens `.corvane` directly in the project root, without following a link, and makes it when it
// is missing. A link there, even one leading inside the project, is refused as `Fs` on its path
// "is a symbolic link; remove it", anything else that is no folder "is not a directory; remove
// it"; a root in which it cannot be made, "the folder cannot be written; ..." on the root.
[[nodiscard]] Result<store::RootDir> open_data_dir(const store::RootDir& root);

// Makes `data`, a data folder `open_data_dir` opened, and every copy of it hold the folder now at
// `<root>/.corvane` instead (`RootDir::take_place_of`), opened as `open_data_dir` opens it: made
// when missing, a link or anything that is no folder refused. For a `.corvane` replaced, renamed
// aside or removed under a process that holds the old one; see `follow_data_dir` for when it is
// safe to call. Tells the user (`diag::notice`) that the held folder left its name, where it is
// now when it is among the root's entries (or that it was removed, or that where it went cannot
// be told), and that its audit history and idempotency keys are not in the index used from now
// on.
[[nodiscard]] Status reopen_data_dir(const store::RootDir& data);

// Opens `<root>/.corvane` for a caller that holds nothing of the project yet (a test, a
// benchmark): the root, trusted as given, is made when missing and opened first; a failure on
// the way is `Fs` on `<root>/.corvane`.
[[nodiscard]] Result<store::RootDir> open_data_dir(const std::filesystem::path& root);

// Refuses the entry `name` of the data folder when it is a link or no regular file, naming it
// and saying to remove it; a missing entry is no error. Never opens it: a FIFO would hang the
// reader.
[[nodiscard]] Status check_data_file(const store::RootDir& data, std::string_view name);

// Opens the entry `name` of the data folder with the open(2) `flags` (O_NOFOLLOW and O_CLOEXEC
// added; `mode` for a file it creates). A link there is refused as `check_data_file` refuses it;
// any other failure is `Fs` on the entry's path with the open's cause. What it opened is not
// checked: callers that need a regular file look at it (fstat), and open with O_NONBLOCK where a
// FIFO could hang them.
[[nodiscard]] Result<Fd> open_data_file(const store::RootDir& data, std::string_view name,
                                        int flags, mode_t mode = 0644);

// The refusal of an entry of the data folder (or of the folder itself) at `path`: `Fs` with
// "{what}; remove it", as "is a symbolic link" or "is not a regular file".
OpError refused_data_entry(const std::filesystem::path& path, std::string_view what);

// The refusal of a folder the program must write in: `Fs` on it saying that it cannot be written
// and why it must be.
OpError read_only_folder(const std::filesystem::path& dir);

}  // namespace corvane
