#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_id.h"
#include "index/log_format.h"
#include "index/log_policy.h"

struct sqlite3;

// SQLite opens a database and, at various moments, its -wal, -shm and -journal files by name,
// deriving each from the name it was given. To keep every one of them in a folder the program
// holds open (the project's `.corvane`), whatever that folder's path leads to by then, SQLite is
// given names that the kernel resolves through the folder's descriptor rather than through its
// path: "/proc/self/fd/<descriptor>/<file>". A small VFS over the default unix one keeps those
// names as they are (the unix VFS would turn them into the folder's current path when it makes a
// full path of them), deletes and tests files through the descriptor itself, and refuses to open a
// file whose entry is a link or no regular file, before the unix VFS opens it (a FIFO would hang
// the open or the first read). Every other name goes to the unix VFS unchanged.
//
// It also remembers which file each name led to when SQLite opened a database or its log, so that
// a process can tell when the files at the names are no longer those it has open, and asks the
// log's policy (index/log_policy.h) whether a log just opened may be read, and to record the
// database file for each run of the log it starts.
namespace corvane::index::sqlite {

// The name of the VFS, for sqlite3_open_v2; registered on the first call.
const char* held_folder_vfs();

// The name SQLite is given for the file `file` in the folder open at the descriptor `folder`.
std::string held_file_name(int folder, std::string_view file);

// Whether the names of `held_file_name` lead to the folder open at `folder`: they need /proc,
// which odd environments (a bare chroot or container) may lack. Costs two stats.
bool held_names_reach(int folder);

// The folder through which held names are resolved, "/proc/self/fd" unless a test says
// otherwise.
std::string_view descriptor_links();

// An entry that the VFS refused to open: a link (`link`) or anything else that is no regular
// file, by its name in the folder open at `folder`.
struct HeldRefusal {
  int folder = -1;
  std::string name;
  bool link = false;
};

// What the VFS last refused on this thread, handed out once, so that the failure SQLite reports
// for it ("unable to open database file") can name the entry and say what is wrong with it.
std::optional<HeldRefusal> take_held_refusal();

// The log the VFS last refused on this thread (`wal::judge_opened_log`), handed out once; SQLite
// reports the refusal as SQLITE_CANTOPEN_DIRTYWAL. `peek_refused_log` leaves it there.
std::optional<wal::RefusedLog> take_refused_log();
const std::optional<wal::RefusedLog>& peek_refused_log();

// The write-ahead log a connection has open through the VFS, its database file, and the map they
// share.
struct HeldLog {
  // SQLite's descriptors of the log and of the database file (SQLite owns them), and the files
  // they are.
  int fd = -1;
  FileId log;
  int db_fd = -1;
  FileId db;
  // The folder the log is in, and its name there.
  int folder = -1;
  std::string name;
  // The map's file, as this process opened it last for this database, and its first region as
  // mapped (nullptr when it is not mapped yet).
  std::optional<FileId> map;
  const volatile unsigned char* mapped = nullptr;

  // The map's header as it is now.
  std::optional<wal::MapHeader> header() const { return wal::map_header(mapped); }
};

// The descriptor by which the unix VFS of this process has the map `map` open for writing, while
// it still has (the map's name may be gone meanwhile); -1 otherwise. The unix VFS owns it: a
// descriptor of the same file opened and closed beside it would drop the locks it holds there.
int map_descriptor(FileId map);

// The log of `db`'s main database, when it has one open through the VFS (it opens it with the
// first read). No system call.
std::optional<HeldLog> held_log(sqlite3* db);

// Where the tests make held names lead nowhere, as on a system without /proc: the folder used in
// place of "/proc/self/fd", or nullptr for that one. Only the test program defines it; in the
// programs it is absent.
[[gnu::weak]] const char* descriptor_links_for_tests();

}  // namespace corvane::index::sqlite
