#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_id.h"
#include "store/root_dir.h"

// Copies of damaged index files kept in `.corvane` (`index.db.damaged-<UTC time>`), logs set
// aside as copies' logs (`index.db.damaged-<UTC time>-wal`, with no database beside them), and
// the lists by which the program counts them and removes the old ones. One rule keeps them: what
// holds nothing found nowhere else (a copy whose history was all carried into the index that
// replaced it, a log set aside, whose frames were folded, or were another file's) is listed, and
// removed once `kKeptCopies` newer ones of its kind are listed; a copy that holds history found
// nowhere else (rows left behind, a file SQLite could not read, a carry that failed) is on no
// list and stays until the user removes it. A file the program did not keep (planted, carried
// over by a sync tool, named with any time, even one to come) is never counted and never removed,
// and the order is the one the list gives, not the time a name holds.
namespace corvane::index::recovery {

// The list of the copies whose history was all carried: one line per copy, oldest first,
// "<device> <inode> <name>". Earlier releases read the same list and remove by count what it
// names, which is why no copy holding history found nowhere else is ever on it.
inline constexpr std::string_view kCopiesList = "index.db.copies";

// The list of the logs set aside, as the list of copies.
inline constexpr std::string_view kAsideList = "index.db.aside";

// How many newer copies (or logs) a list names before one is removed.
inline constexpr std::size_t kKeptCopies = 3;

// A copy of the index file kept aside: its name in `.corvane`, and the file it is.
struct KeptCopy {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  // Whether every row of its history was carried into the index that replaced it, so that the
  // copy holds nothing found nowhere else: only such a copy is ever removed.
  bool carried = false;
};

// Whether `name` is one a copy of `index.db` gets: "index.db.damaged-", a UTC time as
// "YYYYMMDDTHHMMSSZ", and a number from 2 to 9999 after a '-' when the name was taken.
bool is_copy_name(std::string_view name);

// A name for the next copy that no file has: the time now, numbered from -2 when a file has the
// name already, or its -wal, -shm or -journal (a regular file or a folder there; anything else at
// -journal is removed before SQLite opens the copy); past the first few numbers, numbers are drawn
// at random, so that names planted in the folder cost a few looks at most. A failure is Fs on the
// first name.
[[nodiscard]] Result<std::string> free_copy_name(const store::RootDir& data);

// Lists `copy` as the newest on the list of copies when its history was all carried, and takes it
// off the list otherwise; the list is written anew and atomically.
[[nodiscard]] Status record_copy(const store::RootDir& data, const KeptCopy& copy);

// Moves the log `from` (the file `id`) to the log's name of a free copy name, lists it as the
// newest log set aside, and removes the older ones the rule lets go. The name it took.
[[nodiscard]] Result<std::string> keep_aside_log(const store::RootDir& data,
                                                 std::string_view from, FileId id);

// Whether the copy is still there as the file it was kept as (the same device and inode).
bool still_there(const store::RootDir& data, const KeptCopy& copy);

// Every copy the list names, as it names them, oldest first; nothing in the folder is looked at.
std::vector<KeptCopy> copies_on_list(const store::RootDir& data);

// The copies the record names that are still there as the file it recorded, oldest first. A record
// that cannot be read, or a line of it that is not as the program writes it, names nothing.
std::vector<KeptCopy> recorded_copies(const store::RootDir& data);

// Removes the recorded copies whose history was all carried and that have `kKeptCopies` newer
// recorded copies still there, each with its -wal, -shm and -journal where those are regular
// files, and writes the record anew with the copies left (the newest, which a run has just added,
// is never removed, nor is any copy whose history was not all carried). Returns the names removed,
// oldest first.
std::vector<std::string> remove_older_copies(const store::RootDir& data);

// What `.corvane` keeps of damaged index files: the copies, each with its -wal, -shm and -journal,
// and the logs set aside (a copy's log with no copy beside it), each counted once, with its bytes.
struct KeptTotal {
  std::size_t copies = 0;
  std::uint64_t bytes = 0;
};

// Counts what `.corvane` keeps, telling copies and logs set aside by their names alone
// (`is_copy_name`), whoever made them: lists the folder once and looks at the entries of those
// names only. A folder or a link at such a name counts for nothing, and so does a map or a journal
// with neither its copy nor its log beside it.
KeptTotal count_kept(const store::RootDir& data);

// The words a notice that keeps a copy ends with: "<data> now keeps 3 copies of the index, 1.5
// MiB in all", `data` being the path of `.corvane`.
std::string kept_total_text(const std::filesystem::path& data, const KeptTotal& total);

// Removes what beside the copy `name` is no longer needed: its -shm (nothing writes a copy, and
// SQLite makes the map again when one is opened) and a -wal that holds nothing. A -wal that holds
// frames is the copy's own log and stays.
void tidy_copy(const store::RootDir& data, std::string_view name);

}  // namespace corvane::index::recovery
