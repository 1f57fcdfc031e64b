#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/log_pairing.h"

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
// It also keeps each database file and its write-ahead log paired (index/log_pairing.h): it
// remembers which file each name led to when SQLite opened it, claims a log for its database in
// the record beside it before the first frame of each new run of the log goes in, and refuses to
// open a log that the record ties to another file, or whose frames the map that processes share
// names but the log does not hold.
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

// A log the VFS refused to open: the record beside it ties it to another database file
// (`other_database`) or the database to another log, or the map names frames, not yet in the
// database file, that it does not hold (`unheld`): it was cut short or replaced, and the frames
// are lost or only in a file another process has open.
struct RefusedLog {
  int folder = -1;
  std::string name;
  FileId log;
  bool unheld = false;
  bool other_database = false;
  // For a log that does not hold the map's frames: whether it is the run of the log the map names,
  // cut short (its salts are the map's), and whether it still holds every frame the map says is
  // in the database file already, so that a map made anew from it undoes none of them.
  bool cut = false;
  bool keeps_folded = false;
};

// The log the VFS last refused on this thread, handed out once; SQLite reports the refusal as
// SQLITE_CANTOPEN_DIRTYWAL. `peek_refused_log` leaves it there.
std::optional<RefusedLog> take_refused_log();
const std::optional<RefusedLog>& peek_refused_log();

// The write-ahead log a connection has open through the VFS, and the map it shares.
struct HeldLog {
  // SQLite's descriptor of the log (SQLite owns it), and the file it opened.
  int fd = -1;
  FileId log;
  // The database file the connection opened, in the folder the log is in.
  FileId db;
  int folder = -1;
  std::string name;
  // The map's file, as this process opened it last for this database, and its header as mapped.
  std::optional<FileId> map;
  std::optional<MapHeader> header;
};

// The log of `db`'s main database, when it has one open through the VFS (it opens it with the
// first read). Reads the map's header from memory; no system call.
std::optional<HeldLog> held_log(sqlite3* db);

// Where the tests make held names lead nowhere, as on a system without /proc: the folder used in
// place of "/proc/self/fd", or nullptr for that one. Only the test program defines it; in the
// programs it is absent.
[[gnu::weak]] const char* descriptor_links_for_tests();

}  // namespace corvane::index::sqlite
