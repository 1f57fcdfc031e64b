#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_id.h"
#include "index/log_format.h"
#include "store/root_dir.h"

struct sqlite3;

namespace corvane::index::sqlite {
class Connection;
}

// The index's write-ahead log: what a log is taken for, when it is folded into the index file,
// and what is set aside and kept when others damage it.
//
// A commit is done when SQLite commits it into the log, as for any program sharing a SQLite file:
// the `sqlite3` shell, a database browser, a backup tool or an earlier release of Corvane read and
// write the same log and map beside the program, and none of that is damage. The log is folded
// into the index file by SQLite's own automatic checkpoint, by the last connection closing, and
// by a server that has been idle a while; every fold is passive (it never waits for a reader of
// another process, and no answer waits for it).
//
// What others do to the files is handled after the fact. SQLite pairs a database and its log by
// name, and trusts the map (`-shm`) that every process with the database open shares over the
// log. So:
// - A log that the map names is the log of the file at `index.db`, whoever wrote it, unless the
//   record beside it (`index.db-wal-owner`, written before the first frame of each run of the log
//   this program starts) says that this very log file was written for another database file: an
//   older `index.db` renamed over the one it was written for, or a new file made in the place of
//   one deleted. Such a log goes beside its own file when that file is still in the folder, and
//   is set aside otherwise; it is never applied to the file now at the name. The record says
//   nothing of a log file it does not name (one a neighbour started after the last one went), nor
//   of the file at `index.db` while that is the file it names: no neighbour's log is ever judged
//   by it.
// - A log that does not hold the frames the map names (cut short, or another file or other
//   content put in its place while processes had it open) is never read through that map: what
//   the map names and the log lacks is not there to read. A log cut short but still holding every
//   frame the index file lacks keeps what it holds (the map is made anew from it); otherwise it is
//   set aside, and the map with it, so that the index file alone is read.
// - A process that has its log open by descriptor sees the log or the map at the name become
//   another file. It folds what it holds through its own descriptor while the map at the name is
//   still the one it shares; when a reader holds that fold back, or another process took the map
//   away first, it keeps a copy of its frames beside a copy of the index file (a copy the carry
//   reads like any other), and brings the history of that copy into the live index. A log no
//   longer at its name is then emptied through the process's descriptor, and every map taken
//   away is retired (`retire_map`): another program still holding them (a reader that ends after
//   every process of Corvane let go, and so folds on closing) folds nothing over what was written
//   since, and removes no log or map by name.
// Logs set aside are kept as copies' logs (`index.db.damaged-<UTC time>-wal`), the newest few of
// them; none of them holds history found nowhere else.
namespace corvane::index::wal {

// The record beside a log of the database file a run of the log was written for.
inline constexpr std::string_view kOwnerRecord = "index.db-wal-owner";

// Records beside the log `log_name` (in the folder open at `folder`) that the log file `log` holds
// frames of the database file `db`, unless it says so already; the record takes `mode`. Best
// effort, never waiting: a record that cannot be written (anything but a regular file at its
// name) is no record, and says nothing.
void claim_log(int folder, std::string_view log_name, FileId db, FileId log, mode_t mode);

// The database file the record beside `log_name` says the log file `log` was written for, when it
// names that log file.
std::optional<FileId> written_for(int folder, std::string_view log_name, FileId log);

// The name in the folder, other than the live one, of the database file `id`: a regular file that
// begins as a database does (a record may name any file). Lists the folder.
std::optional<std::string> name_of(const store::RootDir& data, FileId id);

// How a log stands to the map that the processes using it share.
enum class Fit {
  // It holds every frame the map names (or the map names none).
  Holds,
  // It is the run the map names, cut short, but it still holds every frame the index file lacks:
  // a map made anew from it keeps what it holds.
  CutKeepsUnfolded,
  // It lacks frames the index file lacks, or it is another run: none of it is read through the map.
  Lacks,
};
Fit fit(const MapHeader& map, std::uint64_t size, const std::optional<Salts>& salts);

// What the open of a log (by SQLite, through the held folder's VFS) found wrong with it, when it
// refused it; SQLite reports the refusal as SQLITE_CANTOPEN_DIRTYWAL.
struct RefusedLog {
  int folder = -1;
  std::string name;
  FileId log;
  // The record says this log file was written for another database file.
  std::optional<FileId> other_database;
  // Otherwise, how it stands to the map.
  Fit fit = Fit::Holds;
};

// Whether the log just opened (`log_fd`, named `log_name` in `folder`) may be read with the
// database file `db` and the map mapped at `mapped` (nullptr when there is none yet): nothing when
// it may.
std::optional<RefusedLog> judge_opened_log(int folder, std::string_view log_name, FileId db,
                                           int log_fd, const volatile unsigned char* mapped);

// Mends, under the project lock, a log an open refused (the open is then tried again): the log
// goes beside its own file or aside, or the map is taken away. The line that tells the user.
[[nodiscard]] Result<std::optional<std::string>> mend_refused(const store::RootDir& data,
                                                              const RefusedLog& refused);

// What is wrong with the log and map a connection has open, against the files at the names.
enum class Trouble {
  None,
  // The log at the name is another file, or none: the log was removed or replaced.
  LogGone,
  // The map at the name is another file, or none: another process took it away, or someone
  // removed it.
  MapGone,
  // The log at the name is the connection's, but it does not hold the frames the map names.
  Lacks,
};

struct Look {
  Trouble trouble = Trouble::None;
  // How the log at the name fits the map (for `Lacks`).
  Fit fit = Fit::Holds;
};

// Looks at the log and map of the connection's main database, when it has them open through the
// held folder's VFS: two `stat`s, and a read of the log's header when the map names frames.
Look look(sqlite3* db);

// Mends, under the project lock, what `look` found, for a connection that lets go of its files
// next: folds what it holds while the map at the name is still the one it shares, keeps what it
// cannot fold in a copy (`Mended::copy`, whose history the caller brings into the live index once
// it opened it again), takes away what at the names SQLite must not read next, and tells the user.
struct Mended {
  std::vector<std::string> told;
  // The copy of the index file with the frames this process held and could not fold.
  std::optional<std::string> copy;
};
[[nodiscard]] Result<Mended> mend(sqlite::Connection& conn, const store::RootDir& data,
                                  const Look& look);

// Before a connection lets go of a database file that has left the name `index.db` (renamed over,
// deleted): folds what it holds into that file, and takes the log it shares with it away from the
// live name, beside that file when it is still in the folder, aside otherwise. Lines for the user:
// unless the file left as a copy the program keeps, the first says the index used from now on
// starts without the history of that file.
std::vector<std::string> follow_old_file(sqlite::Connection& conn, const store::RootDir& data);

// Folds the log into the database file as far as no reader of another process holds it back,
// never waiting. Whether everything was folded.
[[nodiscard]] Result<bool> fold(sqlite::Connection& conn);

// Whether the log of the connection holds frames not folded into the database file yet (read from
// the map, no system call).
bool has_unfolded(sqlite3* db);

// Takes the log at the live name aside, under a name of a kept copy's log, when it is still the
// file `log` (any file when nothing is given), with the map beside it: the next opener makes both
// anew. The line that tells the user, or nothing when there was nothing to take.
[[nodiscard]] Result<std::optional<std::string>> set_log_aside(const store::RootDir& data,
                                                               std::optional<FileId> log,
                                                               std::string_view why);

}  // namespace corvane::index::wal
