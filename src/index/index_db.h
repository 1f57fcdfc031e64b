#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "index/sqlite.h"
#include "store/root_dir.h"

namespace corvane::index {

// The text of a lock whose previous holder failed while holding it.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

struct SharedConnection;

// Exclusive use of the index connection; released when the object goes away. A holder that is
// left by an exception (a failure nobody handled) poisons the lock: later lockers get an error
// instead of a connection that may be in an unknown state.
class IndexLock {
 public:
  explicit IndexLock(std::shared_ptr<SharedConnection> shared);
  ~IndexLock();
  IndexLock(IndexLock&& other) noexcept = default;
  IndexLock& operator=(IndexLock&&) = delete;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  sqlite::Connection& conn() const;
  // Marks the lock poisoned, as a fatal failure of this holder would.
  void poison();

 private:
  std::shared_ptr<SharedConnection> shared_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

// What is wrong with the file in the database's place. A file that SQLite cannot use is mended by
// moving it aside and building a fresh index (and nothing else mends it): no database
// (`NotADatabase`, an empty file too), one damaged so that it cannot be opened (`Malformed`), or
// one of a file format SQLite cannot read, or beside a log of another format (`Unreadable`). A
// database SQLite reads and will not write (`Unwritable`: its header's write version) and a sound
// database that is not as this program writes it (`NotAsWritten`: a trigger or view it does not
// create, its bookkeeping of schema steps out of step with its tables) are mended by rebuilding
// their content in a fresh file with their history; the first is then kept aside whole.
enum class Damage { None, NotADatabase, Malformed, NotAsWritten, Unreadable, Unwritable };

// An index that could not be opened, and whether the file is damaged.
struct OpenFailure {
  OpError error;
  Damage damage = Damage::None;
};

// The open index of one project: the database path and one connection behind a lock. Copies share
// the connection and the lock; the connection closes with the last copy.
class IndexHandle {
 public:
  // Opens `index.db` in the project's data folder `data_dir`, `.corvane` held open
  // (`open_data_dir`, `Project::data_dir`): the index and every file SQLite keeps beside it are
  // reached through that folder's descriptor as long as the handle lives, whatever the folder's
  // path leads to meanwhile (`sqlite::Connection::open_in`). An `index.db`, its `-wal`, `-shm`
  // and `-journal`, `project.lock` or `pending-reindex` that is a link or no regular file is
  // refused as `Fs` on that path, saying to remove it. A database that needs migrations gets
  // them under the project lock, so that processes opening one project at once never apply a
  // migration twice, and so does a full-text table FTS5 refuses for its settings get its rebuild
  // from the tasks. An open that fails in SQLite is tried once more under that lock, when no
  // other process is creating, migrating or replacing the index; that retry first takes away from
  // its name a log holding commits beside a missing or empty index file, which SQLite would remove
  // unread, and carries what it holds into the new index (`recovery::keep_unread_log`). A
  // `.corvane` that cannot be written is refused as `Fs` on that folder, and an index file that
  // cannot be written as `Fs` on that file.
  [[nodiscard]] static Result<IndexHandle> open_for_project(const store::RootDir& data_dir);
  // The same for a caller that holds nothing of the project yet (a test, a benchmark): opens
  // `<root>/.corvane` first (`open_data_dir`, which makes it when missing and refuses a link).
  [[nodiscard]] static Result<IndexHandle> open_for_project(const std::filesystem::path& root);
  // As `open_for_project`, telling a damaged database file apart from other failures.
  [[nodiscard]] static std::expected<IndexHandle, OpenFailure> try_open_for_project(
      const store::RootDir& data_dir);
  // Opens the database file `name` in the open folder `folder` (the project's data folder), through
  // that folder as `open_for_project` does, and brings its schema up to date, without
  // `open_for_project`'s checks and without taking the project lock. Only for a file that no
  // other process opens meanwhile: the fresh file a rebuild fills beside a project's index, whose
  // caller holds that project's lock (`repair::rebuild_in_fresh_file`). A project's index opened
  // this way could be migrated by two processes at once. A new file gets pages of `page_size`
  // bytes when it is given.
  [[nodiscard]] static Result<IndexHandle> open_in(const store::RootDir& folder,
                                                   std::string_view name,
                                                   std::optional<std::int64_t> page_size = {});
  // The same for the database file at `db_path`, by its path, creating its folder when missing:
  // for a file outside any project (a test's own database). No link in the path is followed.
  [[nodiscard]] static Result<IndexHandle> open(const std::filesystem::path& db_path,
                                                std::optional<std::int64_t> page_size = {});

  // Opens the project's index file as it is, with its pragmas but no schema step, refusing the
  // same files as `open_for_project`, for putting other content in its place
  // (`repair::rebuild_in_fresh_file`). The caller holds the project lock.
  [[nodiscard]] static Result<IndexHandle> open_as_is(const store::RootDir& data_dir);

  // Whether the file records schema steps of a later release, whose schema this program does
  // not judge.
  bool written_by_later_release() const;

  // The lines that tell the user what the open mended on its own (a full-text table FTS5 refused
  // for its settings, or a schema step met damaged), handed out once.
  std::vector<std::string> take_open_notices() const;

  // Why the file's schema holds what this program does not create and a write would meet (a
  // trigger, a view, or an index), when it does; nothing for a file a later release wrote. Asked
  // before the process writes the index, since triggers run and indexes refuse rows only on
  // writes, and views run only where named: the schema table is read the first time, and again
  // whenever the schema changed since; otherwise it costs one read of the schema's version. A
  // poisoned lock is left to the writers.
  [[nodiscard]] Result<std::optional<std::string>> foreign_to_writes() const;

  // The database's path as messages name it: `<root>/.corvane/index.db` for a project's index,
  // the folder's path and the name for `open_in`, the path as given to `open`.
  const std::filesystem::path& db_path() const { return db_path_; }

  // The open folder the database lies in, through which it and its side files are reached: the
  // project's data folder for a project's index. Invalid for a file opened by path (`open`).
  const store::RootDir& data_dir() const;

  // Waits for the connection. A poisoned lock is `Internal` "index mutex poisoned: {}".
  [[nodiscard]] Result<IndexLock> lock() const;

  // Makes a setting of this process on the connection (a PRAGMA, such as a smaller memory map
  // for a long-lived server), and again on every connection that later takes its place.
  [[nodiscard]] Status keep_setting(std::string sql) const;

  // Makes every copy of this handle use the database file now at `db_path`, when the file the
  // connection has open is no longer there: another process set it aside (or anything else
  // replaced it). Costs one `stat` when nothing changed. A replaced file is opened again once the
  // project lock is free (whoever replaced it holds that lock until the new file is whole), with
  // the kept settings. When that fails, the handle uses no file: every locker gets the error until
  // a later call opens one. Called when an operation starts and whenever the project lock has
  // been taken, before the index is written: no write then lands in a file set aside. True when
  // it opened the file again. A poisoned lock is left to the lockers. A project's data folder
  // replaced, renamed aside or removed is followed first (`follow_data_dir`, two more `stat`s),
  // and the file then looked for in the folder now at its name.
  [[nodiscard]] Result<bool> follow_replacement() const;

  // Folds the write-ahead log into the index file as far as no reader of another process holds
  // it back, never waiting, when it holds frames the file lacks and the log and map are still
  // those at the names: for a process that has been idle a while (a server waiting for its next
  // call), so that what it and others committed does not wait in the log. A fold that fails is
  // told (`diag::notice`). Costs nothing when the log holds nothing to fold.
  void fold_if_idle() const;

  // The copy of the index file this process kept when the log it had written to was removed or
  // replaced before it could fold it (`follow_replacement`), handed out once: its history belongs
  // in the live index.
  std::optional<std::string> take_copy_to_merge() const;

 private:
  // The part of `follow_replacement` that looks at the write-ahead log (`wal::look`): when the log
  // or map the connection has open was removed or replaced, or the log lacks frames the map
  // names, it mends them under the project lock (`wal::mend`: folds what it may, keeps a copy of
  // what it cannot, takes away what SQLite must not read next), and lets go of the connection,
  // which `follow_replacement` then opens again. Costs two `stat`s when nothing is wrong.
  [[nodiscard]] Status follow_log() const;
  // Whether the connection has a database file open that is no longer the one at its name.
  bool moved_away() const;
  // Closes the connection, without folding or the closing checkpoint, when its files are in a
  // folder set aside (the held `.corvane` was followed since they were opened).
  void let_go_of_folder_set_aside() const;

  // One try of `try_open_for_project`; a missing index file is made only when `create`.
  static std::expected<IndexHandle, OpenFailure> open_once(const store::RootDir& data_dir,
                                                           bool create);

  IndexHandle(std::filesystem::path db_path, std::shared_ptr<SharedConnection> conn)
      : db_path_(std::move(db_path)), conn_(std::move(conn)) {}

  std::filesystem::path db_path_;
  std::shared_ptr<SharedConnection> conn_;
};

// Refuses a file that SQLite opens by name beside the index (the index itself, its -wal, -shm or
// -journal) when it is a link or no regular file, as `open_for_project` does, saying to remove
// it; a missing file is no error. Never opens it: a FIFO would hang the reader. By path: for a file
// in the held data folder, `check_data_file` looks through the folder.
[[nodiscard]] Status check_plain_file(const std::filesystem::path& path);

// The error a user of the index reports for a poisoned lock.
OpError poisoned_lock_error();

// What a SQLite result code says of the database file.
Damage damage_of(int extended_code);

// Whether a failure met the database file damaged in its pages: SQLite found it malformed or no
// database, or it ended before a page SQLite read (cut short under the connection).
bool met_damage(int extended_code);

// Whether a failure is one of the database file itself: damage in its pages (a page SQLite cannot
// read, the file cut short), or rows and objects that contradict what the program writes (a
// constraint or a table of the schema they break), all of which a rebuild in a fresh file mends;
// not one of the system (a full disk, no permission, a lock held, no memory).
bool of_the_file(int extended_code);

// Where the tests make the index's connections read-only, as a file or folder that cannot be
// written makes them where permission bits bind (they do not bind root, as whom tests may run):
// whether the next connection opens read-only. Only the test program defines it; in the programs
// it is absent and every connection opens for writing.
[[gnu::weak]] bool read_only_index_opens();

}  // namespace corvane::index
