#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "index/recovery/kept_copies.h"
#include "store/root_dir.h"

// Putting a finished fresh index file in the place of the live one, the live file kept aside, in
// renames that other processes and kills see one at a time. No file is copied (a rebuild needs
// room for the fresh file alone) and no hard link is made (a file system without them works the
// same way).
namespace corvane::index::recovery {

// The steps of `swap_in_fresh`, each one system call but the first.
enum class SwapStep {
  // The record `index.db.swap` is written, naming both files and the copy.
  Recorded,
  // The live file is renamed to the copy's name.
  LiveKept,
  // Its -wal, -shm and -journal follow it.
  LogKept,
  MapKept,
  JournalKept,
  // The fresh file is renamed into the live name.
  FreshInPlace,
  // The record is removed.
  Done,
};

// Where the tests stop a swap before each of its steps, as a kill would. Only the test program
// defines it; in the programs it is absent.
[[gnu::weak]] void before_swap_step(SwapStep step);

// Puts `index.db.fresh` (finished, in WAL mode, closed without a log) in the place of `index.db`,
// which is kept as `kept_name` with its -wal, -shm and -journal, and returns the copy kept. The
// caller holds the project lock.
//
// The live file leaves the live name first. Every process that has it open sees it moved (SQLite's
// own test, which `IndexHandle::follow_replacement` asks before each operation and once the project
// lock is taken for a write) and follows before it writes anything, so that no write lands in it
// from then on; reads already under way read it whole, through its own log and map, which then
// follow it under the copy's name: the copy is whole with its own log (a reader may have kept its
// checkpoint back), and the fresh file never meets them. The fresh file takes the live file's mode.
//
// A step that fails undoes the ones before it; a kill leaves the record, by which the next process
// to take the project lock finishes the swap or undoes it (`settle`).
[[nodiscard]] Result<KeptCopy> swap_in_fresh(const store::RootDir& data,
                                             const std::string& kept_name);

// Whether a swap's record is there: a swap under way, or one a kill interrupted.
bool swap_recorded(const store::RootDir& data);

// Settles, under the project lock the caller has just taken (not nested in a hold of its own),
// what processes killed while replacing the index left in `.corvane`: a swap recorded and not
// finished is finished when the live file has left the live name, and undone (the fresh file
// removed) when it has not; what the old file left at the live name's side names follows it (to
// a free copy name when its own are taken) or is set aside, never meeting the file put there; a
// fresh file that no record names was not finished and is removed; a copy's name that is the live
// file itself (an interrupted swap of an earlier release) is removed, its log and map given back
// to the live name where that has none; the copies on the list are tidied (`tidy_copy`); the
// temporary files of the record and of the lists of copies and logs set aside that a kill left are
// removed. It lists the folder once; a name the program did not make costs no other system call.
// A folder at a name it would remove stays. Lines for the diagnostic events are added to `told`. The failure
// to finish or undo a swap is the error, which names the record and the file in the way: the
// index file may be missing until it is settled.
[[nodiscard]] Status settle(const store::RootDir& data, std::vector<std::string>& told);

// Makes every later fresh take of a project lock in this process settle the project's `.corvane`
// first (`settle`), telling the user what it finished or undid.
void settle_at_every_lock();

}  // namespace corvane::index::recovery
