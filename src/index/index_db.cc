#include "index/index_db.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "common/file_id.h"
#include "index/db_header.h"
#include "index/full_text.h"
#include "index/held_folder_vfs.h"
#include "index/log_policy.h"
#include "index/recovery/data_files.h"
#include "index/recovery/state.h"
#include "index/recovery/swap.h"
#include "index/recovery/unread_log.h"
#include "index/schema.h"
#include "project/data_dir.h"
#include "project/project_lock.h"
#include "store/fs.h"
#include "store/root_dir.h"

namespace corvane::index {

namespace {

// Where a database lies: the folder it is reached through, held open, and its name there; or only
// the path, for a file opened by path (`IndexHandle::open`), whose folder is invalid.
struct DbFile {
  store::RootDir folder;
  std::string name;
  // As messages name it.
  std::filesystem::path path;

  static DbFile in(const store::RootDir& folder, std::string_view name) {
    return DbFile{folder, std::string(name), folder.path() / std::string(name)};
  }
  static DbFile at(const std::filesystem::path& path) { return DbFile{{}, {}, path}; }
  bool held() const { return folder.valid(); }
};

constexpr std::string_view kIndexName = "index.db";

// Whether SQLite may fold the log into the database file and remove the log and map by name when
// the connection closes as the last one on the file: only when they are still the connection's,
// and the log holds what the map names. Otherwise it could copy frames that are not the map's,
// and remove files that are another's.
bool may_fold_on_close(const sqlite::Connection& conn) {
  return wal::look(conn.raw()).trouble == wal::Trouble::None;
}

}  // namespace

struct SharedConnection {
  SharedConnection(sqlite::Connection c, DbFile f, bool p)
      : conn(std::move(c)), file(std::move(f)), project(p), folder(folder_now()) {}
  ~SharedConnection() {
    if (conn.raw() != nullptr && !may_fold_on_close(conn)) {
      sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
  }
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;
  // The held folder's identity now; nothing for a file opened by path.
  std::optional<FileId> folder_now() const {
    if (!file.held()) return std::nullopt;
    return FileId::of_fd(file.folder.fd());
  }
  std::mutex mu;
  bool poisoned = false;  // guarded by mu
  sqlite::Connection conn;  // guarded by mu; closed while `lost` holds why
  // Why no file is open: opening the file that took the old one's place failed. Guarded by mu.
  std::optional<OpError> lost;
  // This process's settings, made again on every new connection. Guarded by mu.
  std::vector<std::string> settings;
  // The database's file, opened again the same way when it was replaced.
  const DbFile file;
  // Whether it is a project's index (in the project's data folder), which is opened again as
  // `open_for_project` opens it.
  const bool project;
  // A copy of the index file this process kept, with frames it had written to a log removed or
  // replaced and could not fold, whose history the live index has yet to take. Guarded by mu.
  std::optional<std::string> copy_to_merge;
  // The folder the connection's files are in, as it was when they were opened: once the held
  // folder is another (a `.corvane` followed), they are in a folder set aside. Guarded by mu.
  std::optional<FileId> folder;
  // Whether the open found schema steps of a later release recorded.
  bool later_release = false;
  // What the open mended on its own, for the user. Guarded by mu.
  std::vector<std::string> open_notices;
  // The schema's version (SQLite's schema cookie) when its triggers, views and indexes were last
  // found to be the program's own. Guarded by mu.
  std::optional<std::int64_t> own_schema_at;
};

namespace {

// A link anywhere in the database's path is refused: a cloned repository could carry
// `.corvane/index.db` leading to a database elsewhere, which would get this index's tables.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x1008046);

constexpr int kBusyTimeoutMs = 5000;

int open_flags() {
  if (read_only_index_opens == nullptr || !read_only_index_opens()) return kOpenFlags;
  return (kOpenFlags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
}

using sqlite::read_only_folder;

bool folder_is_read_only(const DbFile& file) {
  return file.held() ? sqlite::cannot_write(file.folder, "")
                     : sqlite::cannot_write(file.path.parent_path());
}

OpError folder_read_only(const DbFile& file) {
  return read_only_folder(file.held() ? file.folder.path() : file.path.parent_path());
}

// What keeps SQLite from writing the index; the database when nothing says so (a connection that
// SQLite opened for reading only, for no reason the permission bits show).
OpError unwritable(const DbFile& file) {
  auto refused =
      file.held() ? sqlite::unwritable(file.folder, file.name) : sqlite::unwritable(file.path);
  return refused.value_or(sqlite::read_only_file(file.path));
}

// Whether SQLite failed to parse the stored text of the schema, as with syntax of a later SQLite
// release: "malformed database schema (v) - near "ORDER": syntax error". That file is no proof
// of damage; a release built with that SQLite reads it, and moving it aside would cut the audit
// log and the idempotency keys off.
bool is_schema_parse_error(const sqlite::Connection& conn, const OpError& error) {
  if ((error.sqlite_code() & 0xff) != SQLITE_CORRUPT) return false;
  const std::string_view text = sqlite3_errmsg(conn.raw());
  if (!text.starts_with("malformed database schema (") || !error.message().starts_with(text)) {
    return false;
  }
  return text.ends_with(": syntax error") || text.find(" - unrecognized token: ") != text.npos;
}

// The error of a schema SQLite cannot parse, naming both releases when the file says a newer
// SQLite wrote it last.
OpError with_newer_writer(OpError error, const std::filesystem::path& db_path) {
  const auto written = last_writer_version(db_path);
  const auto ours = static_cast<std::uint32_t>(sqlite3_libversion_number());
  if (!written || *written <= ours) return error;
  return OpError::index(fmt::format(
      "{}; the index file was last written by SQLite {}, newer than this program's SQLite {}",
      error.message(), sqlite_release(*written), sqlite_release(ours)));
}

// What the headers of the index file and its log say of a file SQLite refused, as a damage; None
// when they explain nothing.
Damage header_damage(const DbFile& file) {
  std::optional<store::RootDir> opened;
  if (!file.held()) {
    auto folder = store::RootDir::open(file.path.parent_path());
    if (!folder) return Damage::None;
    opened = std::move(*folder);
  }
  const store::RootDir& data = opened ? *opened : file.folder;
  const std::string name = opened ? file.path.filename().native() : file.name;
  switch (recovery::judge_headers(data, name).verdict) {
    case recovery::Verdict::NoDatabase:
      return Damage::NotADatabase;
    case recovery::Verdict::Unreadable:
      return Damage::Unreadable;
    case recovery::Verdict::Unwritable:
      return Damage::Unwritable;
    case recovery::Verdict::None:
      break;
  }
  return Damage::None;
}

// What a failed step of the open means, from its result code.
OpenFailure open_failure(const sqlite::Connection& conn, const DbFile& file, OpError error) {
  const int code = error.sqlite_code();
  const int primary = code & 0xff;
  const std::filesystem::path& db_path = file.path;
  // SQLite's words for a file it cannot open or whose format it does not know say nothing of the
  // way out: the headers tell which it is.
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_ERROR) {
    if (const Damage damage = header_damage(file); damage != Damage::None) {
      return {std::move(error), damage};
    }
  }
  // The file was moved or removed while this connection had it, as by a process that set a
  // damaged index aside: no fault of the folder's, and opening the path again finds what is
  // there now. SQLite says so only where it starts a rollback journal (a file not yet in WAL
  // mode); in WAL mode it goes on writing the moved file, which `follow_replacement` notices.
  if (code == SQLITE_READONLY_DBMOVED) return {std::move(error)};
  if (primary == SQLITE_READONLY) return {unwritable(file)};
  if (primary == SQLITE_CANTOPEN && folder_is_read_only(file)) return {folder_read_only(file)};
  if (is_schema_parse_error(conn, error)) {
    // No command can open the file to rebuild it.
    return {with_newer_writer(
        OpError::index(sqlite3_errmsg(conn.raw()) + sqlite::move_aside_text(path_text(db_path))),
        db_path)};
  }
  return {std::move(error), damage_of(code)};
}

// Whether the file records a known schema step above one it lacks, or holds the tables of the
// steps while recording none.
bool records_a_later_step(const schema::State& state, sqlite::Connection& conn) {
  if (!state.versions || state.versions->empty()) return schema::holds_own_tables(conn);
  for (const schema::Migration& m : schema::MIGRATIONS) {
    if (!std::ranges::binary_search(*state.versions, m.version)) {
      return state.versions->back() > m.version;
    }
  }
  return false;
}

// Why the connection only reads, when it does: a file or folder this user cannot write, or a
// header that names a file format SQLite does not write (found once the first page is read).
std::optional<OpenFailure> read_only(const sqlite::Connection& conn, const DbFile& file) {
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return std::nullopt;
  auto refused =
      file.held() ? sqlite::unwritable(file.folder, file.name) : sqlite::unwritable(file.path);
  if (refused) return OpenFailure{*refused};
  if (header_damage(file) == Damage::Unwritable) {
    return OpenFailure{OpError::index(fmt::format(
                           "{} cannot be written: its header names a file format SQLite does not "
                           "write",
                           path_text(file.path))),
                       Damage::Unwritable};
  }
  return OpenFailure{unwritable(file)};
}

// Opens the connection, refusing one that SQLite could only open for reading. A missing file is
// made only when `create` (under the project lock, so that no process makes one while another
// puts a fresh file in its place); an empty file is never given to SQLite, which takes it for a
// new database and removes the log beside it unread: one that another process may be using, or
// that holds the whole database (a file in WAL mode whose pages were never folded into it). Such a
// file is no database when nothing is in its log; beside a log that holds commits, SQLite cannot
// read it, and its way out reads the log's pages.
std::expected<sqlite::Connection, OpenFailure> connect(const DbFile& file, bool create = true) {
  const std::filesystem::path& db_path = file.path;
  if (db_path.native().find('\0') != std::string::npos) {
    return std::unexpected(OpenFailure{
        OpError::index(fmt::format("open {}: path contains a NUL byte", path_text(db_path)))});
  }
  struct stat st {};
  const int looked = file.held()
                         ? ::fstatat(file.folder.fd(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                         : ::lstat(db_path.c_str(), &st);
  if (looked == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    const bool logged = header_damage(file) == Damage::Unreadable;
    return std::unexpected(
        OpenFailure{OpError::index(fmt::format("{} is empty{}{}", path_text(db_path),
                                               logged ? " beside a -wal that holds its pages" : "",
                                               sqlite::move_aside_text(path_text(db_path))))
                        .with_sqlite_code(SQLITE_NOTADB),
                    logged ? Damage::Unreadable : Damage::NotADatabase});
  }
  const int flags = create ? open_flags() : open_flags() & ~SQLITE_OPEN_CREATE;
  auto conn = file.held() ? sqlite::Connection::open_in(file.folder, file.name, flags)
                          : sqlite::Connection::open(db_path.native(), flags);
  if (!conn) {
    // A refusal of the held folder's (a link or a special file, no /proc) names its entry.
    if (conn.error().kind() != OpError::Kind::Index) {
      return std::unexpected(OpenFailure{std::move(conn.error())});
    }
    if (folder_is_read_only(file)) return std::unexpected(OpenFailure{folder_read_only(file)});
    return std::unexpected(OpenFailure{
        OpError::index(fmt::format("open {}: {}", path_text(db_path), conn.error().message()))
            .with_sqlite_code(conn.error().sqlite_code())});
  }
  if (auto refused = read_only(*conn, file)) return std::unexpected(std::move(*refused));
  conn->set_busy_timeout_ms(kBusyTimeoutMs);
  return std::move(*conn);
}

// The entries of `.corvane` that are opened by name; each must be a plain file when present.
// SQLite opens the rollback journal's name beside every database it opens, to look for a journal
// left by a killed writer, even when the file is in WAL mode: a FIFO there would hang the open.
// The held folder's VFS refuses the index's own files whenever SQLite opens them; here they are
// refused, with the others, before anything is opened.
constexpr std::string_view kDataFiles[] = {"index.db",         "index.db-wal", "index.db-shm",
                                           "index.db-journal", "project.lock", "pending-reindex"};

// Refuses any of the data folder's named files that is a link or no regular file: nothing of the
// project is read or written through them.
Status check_data_files(const store::RootDir& data) {
  for (std::string_view name : kDataFiles) {
    if (auto s = check_data_file(data, name); !s) return s;
  }
  return {};
}

// Takes the index file's log away from its name when the open failed because the VFS refused it
// (`sqlite::RefusedLog`), telling the user: whether anything was done, so that the open is tried
// again. The caller holds the project lock.
bool set_refused_log_aside(const store::RootDir& data, const OpError& failure) {
  if (failure.sqlite_code() != SQLITE_CANTOPEN_DIRTYWAL) return false;
  const std::optional<wal::RefusedLog> refused = sqlite::take_refused_log();
  if (!refused) return false;
  auto told = wal::mend_refused(data, *refused);
  if (!told) {
    diag::warn("corvane::index", "moving the index file's log aside failed",
               {{"error", told.error().to_string()}});
    return false;
  }
  if (*told) diag::notice("corvane::index", std::move(**told));
  return true;
}

}  // namespace

Status check_plain_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status{} : std::unexpected(OpError::fs_errno(path, errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(refused_data_entry(path, "is a symbolic link"));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refused_data_entry(path, "is not a regular file"));
  }
  return {};
}

Damage damage_of(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_NOTADB:
      return Damage::NotADatabase;
    case SQLITE_CORRUPT:
      return Damage::Malformed;
    default:
      return Damage::None;
  }
}

bool met_damage(int extended_code) {
  return damage_of(extended_code) != Damage::None || extended_code == SQLITE_IOERR_SHORT_READ;
}

bool of_the_file(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_FORMAT:
    case SQLITE_RANGE:
    case SQLITE_ERROR:
      return true;
    default:
      return extended_code == SQLITE_IOERR_SHORT_READ;
  }
}

OpError poisoned_lock_error() {
  return OpError::internal(fmt::format("index mutex poisoned: {}", kPoisonedLockText));
}

IndexLock::IndexLock(std::shared_ptr<SharedConnection> shared)
    : shared_(std::move(shared)),
      lock_(shared_->mu),
      uncaught_at_start_(std::uncaught_exceptions()) {}

IndexLock::~IndexLock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) {
    shared_->poisoned = true;
  }
}

sqlite::Connection& IndexLock::conn() const { return shared_->conn; }

void IndexLock::poison() { shared_->poisoned = true; }

Result<IndexLock> IndexHandle::lock() const {
  IndexLock held(conn_);
  if (conn_->poisoned) return std::unexpected(poisoned_lock_error());
  if (conn_->lost) return std::unexpected(*conn_->lost);
  return held;
}

Status IndexHandle::keep_setting(std::string sql) const {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto s = held->conn().execute_batch(sql); !s) return s;
  conn_->settings.push_back(std::move(sql));
  return {};
}

namespace {

// Whether the file the connection has open is no longer the one at its path (SQLite compares the
// inode with a `stat` of the path). A closed connection has no file.
bool file_replaced(const sqlite::Connection& conn) {
  if (conn.raw() == nullptr) return true;
  int moved = 0;
  return sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

}  // namespace

bool IndexHandle::moved_away() const {
  IndexLock held(conn_);
  return held.conn().raw() != nullptr && file_replaced(held.conn());
}

Status IndexHandle::follow_log() const {
  {
    IndexLock held(conn_);
    if (conn_->poisoned || !conn_->project) return {};
    if (wal::look(held.conn().raw()).trouble == wal::Trouble::None) return {};
  }
  // Nobody else mends the log meanwhile, and a change of the program's under way (which holds the
  // lock) is done first.
  auto project = ProjectLock::acquire(conn_->file.folder);
  if (!project) return std::unexpected(std::move(project.error()));
  IndexLock held(conn_);
  if (conn_->poisoned) return {};
  sqlite::Connection& conn = held.conn();
  const wal::Look seen = wal::look(conn.raw());
  if (seen.trouble == wal::Trouble::None) return {};
  auto mended = wal::mend(conn, conn_->file.folder, seen);
  if (!mended) return std::unexpected(std::move(mended.error()));
  for (std::string& line : mended->told) diag::notice("corvane::index", std::move(line));
  if (mended->copy) conn_->copy_to_merge = std::move(mended->copy);
  // Let go, without the checkpoint a last connection makes; the file in place is opened anew (see
  // `follow_replacement`).
  sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  conn = sqlite::Connection();
  return {};
}

void IndexHandle::fold_if_idle() const {
  IndexLock held(conn_);
  if (conn_->poisoned || conn_->lost || !wal::has_unfolded(held.conn().raw())) return;
  // Nothing goes into a `.corvane` set aside meanwhile, nor past a log another file took the place
  // of: the next call follows them instead.
  if (conn_->project &&
      (conn_->folder != conn_->folder_now() || !conn_->file.folder.at_its_name())) {
    return;
  }
  if (wal::look(held.conn().raw()).trouble != wal::Trouble::None) return;
  if (auto folded = wal::fold(held.conn()); !folded) {
    diag::notice("corvane::index", fmt::format("folding the log into the index file {} failed: {}",
                                               path_text(db_path_), folded.error().to_string()));
  }
}

std::optional<std::string> IndexHandle::take_copy_to_merge() const {
  IndexLock held(conn_);
  return std::exchange(conn_->copy_to_merge, std::nullopt);
}

void IndexHandle::let_go_of_folder_set_aside() const {
  IndexLock held(conn_);
  if (conn_->poisoned || held.conn().raw() == nullptr || conn_->folder == conn_->folder_now()) {
    return;
  }
  // Its files are in the folder set aside, which nothing is written into from now on: no fold, and
  // no checkpoint on closing either. The file in the held folder is opened below.
  sqlite3_db_config(held.conn().raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  held.conn() = sqlite::Connection();
}

Result<bool> IndexHandle::follow_replacement() const {
  if (conn_->project) {
    // A `.corvane` replaced, renamed aside or removed is followed first, so that the files looked
    // for below are those in the folder now at that name.
    if (auto followed = follow_data_dir(conn_->file.folder); !followed) {
      return std::unexpected(std::move(followed.error()));
    }
    let_go_of_folder_set_aside();
  }
  {
    // A poisoned lock is left to the users of the index, each of which reports it its own way.
    IndexLock held(conn_);
    if (conn_->poisoned) return false;
  }
  // A file that left the name took its log and map along, or left them to the file now there:
  // what becomes of them is `wal::follow_old_file`'s, below. Otherwise the log is looked at.
  if (!moved_away()) {
    if (auto s = follow_log(); !s) return std::unexpected(std::move(s.error()));
  }
  {
    IndexLock held(conn_);
    if (conn_->poisoned || !file_replaced(held.conn())) return false;
  }
  // Whoever set the file aside holds the project lock until the file in its place is whole.
  std::optional<ProjectLock> project;
  if (conn_->project) {
    auto taken = ProjectLock::acquire(conn_->file.folder);
    if (!taken) return std::unexpected(std::move(taken.error()));
    project.emplace(std::move(*taken));
  }
  IndexLock held(conn_);
  // Another copy of the handle may have followed it meanwhile.
  if (conn_->poisoned || !file_replaced(held.conn())) return false;
  // The old connection is closed first, without the checkpoint a last connection makes: that
  // would delete the log now at the path by its name, which may be the new file's (SQLite skips it
  // for a file that moved, but not for one it last found empty).
  if (held.conn().raw() != nullptr) {
    // Not into a folder set aside while the project lock was taken.
    if (conn_->project && conn_->folder == conn_->folder_now()) {
      for (std::string& line : wal::follow_old_file(held.conn(), conn_->file.folder)) {
        diag::notice("corvane::index", std::move(line));
      }
    }
    sqlite3_db_config(held.conn().raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  held.conn() = sqlite::Connection();
  conn_->own_schema_at.reset();
  auto opened = [&]() -> Result<sqlite::Connection> {
    if (conn_->project) {
      auto index = try_open_for_project(conn_->file.folder);
      if (!index) return std::unexpected(std::move(index.error().error));
      conn_->later_release = index->conn_->later_release;
      for (std::string& line : index->conn_->open_notices) diag::warn("corvane::index", line);
      return std::move(index->conn_->conn);
    }
    auto conn = connect(conn_->file);
    if (!conn) return std::unexpected(std::move(conn.error().error));
    if (auto v = schema::migrate(*conn); !v) return std::unexpected(std::move(v.error()));
    return std::move(*conn);
  }();
  if (!opened) {
    conn_->lost = opened.error();
    return std::unexpected(std::move(opened.error()));
  }
  conn_->conn = std::move(*opened);
  conn_->folder = conn_->folder_now();
  conn_->lost.reset();
  for (const std::string& sql : conn_->settings) {
    if (auto s = conn_->conn.execute_batch(sql); !s) return std::unexpected(std::move(s.error()));
  }
  return true;
}

Result<IndexHandle> IndexHandle::open_for_project(const store::RootDir& data_dir) {
  auto index = try_open_for_project(data_dir);
  if (!index) return std::unexpected(std::move(index.error().error));
  return std::move(*index);
}

Result<IndexHandle> IndexHandle::open_for_project(const std::filesystem::path& root) {
  auto data = open_data_dir(root);
  if (!data) return std::unexpected(std::move(data.error()));
  return open_for_project(*data);
}

std::expected<IndexHandle, OpenFailure> IndexHandle::try_open_for_project(
    const store::RootDir& data_dir) {
  // From now on every take of the project lock settles what an interrupted replacement of the
  // index file left, before anyone opens the index under it.
  static const bool settling = (recovery::settle_at_every_lock(), true);
  (void)settling;
  // A missing index file is made only under the project lock, where nobody is putting another in
  // its place, so the first try leaves it missing.
  auto index = open_once(data_dir, false);
  if (!index && index.error().error.kind() == OpError::Kind::Index) {
    // A step may have met another process's work on the index half done: a table not there yet,
    // the file set aside under this connection, a write lock held past the busy timeout. All such
    // work is done under the project lock (this thread's own when this open is part of it), so a
    // second try while holding the lock finds the index as that work left it.
    if (auto lock = ProjectLock::acquire(data_dir)) {
      // SQLite making a missing index file, or opening an empty one, would remove the log beside
      // it unread: a log holding commits is taken away first. Only this retry pays for the look,
      // the index file being missing or empty where the first try failed for it.
      auto unread = recovery::keep_unread_log(data_dir);
      if (!unread) return std::unexpected(OpenFailure{std::move(unread.error())});
      if (unread->told) diag::notice("corvane::index", std::move(*unread->told));
      index = open_once(data_dir, true);
      if (!index && set_refused_log_aside(data_dir, index.error().error)) {
        index = open_once(data_dir, true);
      }
      if (index && unread->copy) {
        diag::notice("corvane::index",
                     recovery::carry_unread_log(*index, data_dir, *unread->copy));
      } else if (unread->copy) {
        diag::notice("corvane::index",
                     fmt::format("{}: kept the -wal left beside no index file as the log of {}, "
                                 "which stays until you remove it",
                                 path_text(data_dir.path()),
                                 path_text(recovery::shown(data_dir, *unread->copy))));
      }
    }
  }
  return index;
}

std::expected<IndexHandle, OpenFailure> IndexHandle::open_once(const store::RootDir& data_dir,
                                                               bool create) {
  if (auto s = check_data_files(data_dir); !s) {
    return std::unexpected(OpenFailure{std::move(s.error())});
  }
  const DbFile file = DbFile::in(data_dir, kIndexName);
  const std::filesystem::path& db_path = file.path;
  auto conn = connect(file, create);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto s = schema::set_pragmas(*conn); !s) {
    return std::unexpected(open_failure(*conn, file, std::move(s.error())));
  }
  auto state = schema::read_state(*conn);
  if (!state) return std::unexpected(open_failure(*conn, file, std::move(state.error())));
  if (auto refused = read_only(*conn, file)) return std::unexpected(std::move(*refused));
  if (state->not_as_written) {
    return std::unexpected(OpenFailure{
        OpError::index(fmt::format("{} {}", path_text(db_path), *state->not_as_written)),
        Damage::NotAsWritten});
  }
  std::vector<std::string> notices;
  // What the open writes, it writes under the project lock: creating or migrating the index can
  // take longer than SQLite's busy timeout at a large project, and other processes opening the
  // project meanwhile must find the finished work rather than do it again. They wait for the
  // lock, which has no timeout, and look again once it is held.
  std::optional<ProjectLock> lock;
  const auto lock_for_writes = [&]() -> std::optional<OpenFailure> {
    if (lock) return std::nullopt;
    auto taken = ProjectLock::acquire(data_dir);
    if (!taken) return OpenFailure{std::move(taken.error())};
    lock.emplace(std::move(*taken));
    // The take followed a `.corvane` replaced while it waited: this connection's file is the
    // one set aside, and the open is tried again in the folder followed.
    if (file_replaced(*conn)) {
      return OpenFailure{
          OpError::index(fmt::format("{} was set aside while it was opened", path_text(db_path)))};
    }
    // A trigger of another program's would run inside the writes.
    auto foreign = schema::foreign_trigger(*conn);
    if (!foreign) return open_failure(*conn, file, std::move(foreign.error()));
    if (*foreign && !state->later_release) {
      return OpenFailure{OpError::index(fmt::format("{} {}", path_text(db_path), **foreign)),
                         Damage::NotAsWritten};
    }
    return std::nullopt;
  };
  if (state->full_text_refused) {
    // FTS5 refuses the full-text table for its settings: the rest of the file is sound, and that
    // table alone is built again from the tasks, with its settings, before any step reaches it.
    if (auto failed = lock_for_writes()) return std::unexpected(std::move(*failed));
    auto refused = schema::full_text_refusal(*conn);
    if (!refused) return std::unexpected(open_failure(*conn, file, std::move(refused.error())));
    if (*refused) {
      if (auto s = rebuild_full_text_table(*conn); !s) {
        return std::unexpected(open_failure(*conn, file, std::move(s.error())));
      }
      notices.push_back(full_text_rebuilt_text(db_path, FullTextCheck{FullTextDamage::Settings}));
    }
  }
  if (!state->current()) {
    // `migrate` reads the applied versions again once the lock is held.
    if (auto failed = lock_for_writes()) return std::unexpected(std::move(*failed));
    auto v = schema::migrate(*conn);
    if (!v && is_full_text_damage(v.error().sqlite_code())) {
      // FTS5 found its own records damaged; the rest of the file is sound, and that table alone
      // is built again from the tasks before the migrations go on.
      const auto check = check_full_text(*conn);
      if (rebuild_full_text_table(*conn)) {
        notices.push_back(full_text_rebuilt_text(
            db_path, check ? *check : FullTextCheck{FullTextDamage::Unreadable}));
        v = schema::migrate(*conn);
      }
    }
    if (!v && (v.error().sqlite_code() & 0xff) == SQLITE_ERROR &&
        records_a_later_step(*state, *conn)) {
      // A step the file does not record, met by the tables of the steps after it that it does
      // record (a row of its bookkeeping deleted, or all of it): no step of this program goes on
      // from there.
      return std::unexpected(OpenFailure{
          OpError::index(fmt::format("{} holds the tables of schema steps it does not record, "
                                     "which cannot be applied again ({})",
                                     path_text(db_path), v.error().message())),
          Damage::NotAsWritten});
    }
    if (!v) return std::unexpected(open_failure(*conn, file, std::move(v.error())));
  }
  auto shared = std::make_shared<SharedConnection>(std::move(*conn), file, true);
  shared->later_release = state->later_release;
  shared->open_notices = std::move(notices);
  return IndexHandle(db_path, std::move(shared));
}

Result<IndexHandle> IndexHandle::open_as_is(const store::RootDir& data_dir) {
  if (auto s = check_data_files(data_dir); !s) return std::unexpected(std::move(s.error()));
  const DbFile file = DbFile::in(data_dir, kIndexName);
  auto conn = connect(file, false);
  if (!conn) return std::unexpected(std::move(conn.error().error));
  if (auto s = schema::set_pragmas(*conn); !s) return std::unexpected(std::move(s.error()));
  return IndexHandle(file.path, std::make_shared<SharedConnection>(std::move(*conn), file, true));
}

const store::RootDir& IndexHandle::data_dir() const { return conn_->file.folder; }

bool IndexHandle::written_by_later_release() const { return conn_->later_release; }

std::vector<std::string> IndexHandle::take_open_notices() const {
  IndexLock held(conn_);
  return std::exchange(conn_->open_notices, {});
}

Result<std::optional<std::string>> IndexHandle::foreign_to_writes() const {
  IndexLock held(conn_);
  // A poisoned lock is left to the writers, each of which reports it its own way.
  if (conn_->poisoned || conn_->later_release) return std::optional<std::string>();
  if (conn_->lost) return std::unexpected(*conn_->lost);
  sqlite::Connection& conn = held.conn();
  auto cookie = conn.prepare_cached("PRAGMA schema_version");
  if (!cookie) return std::unexpected(std::move(cookie.error()));
  auto row = (*cookie)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t version = *row ? (*cookie)->column_int64(0) : 0;
  (void)(*cookie)->rewind();
  if (conn_->own_schema_at == version) return std::optional<std::string>();
  auto foreign = schema::foreign_to_writes(conn);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  if (*foreign) {
    return std::optional<std::string>(fmt::format("{} {}", path_text(db_path_), **foreign));
  }
  conn_->own_schema_at = version;
  return std::optional<std::string>();
}

namespace {

// `IndexHandle::open` and `open_in`, once the folder is there.
Result<sqlite::Connection> open_migrated(const DbFile& file,
                                         std::optional<std::int64_t> page_size) {
  auto conn = connect(file);
  if (!conn) return std::unexpected(std::move(conn.error().error));
  if (page_size) {
    // Takes effect only in a file with no page written yet.
    if (auto s = conn->execute_batch(fmt::format("PRAGMA page_size = {}", *page_size)); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  // On failure the connection closes as it goes out of scope.
  if (auto v = schema::migrate(*conn); !v) {
    return std::unexpected(open_failure(*conn, file, std::move(v.error())).error);
  }
  return std::move(*conn);
}

}  // namespace

Result<IndexHandle> IndexHandle::open(const std::filesystem::path& db_path,
                                      std::optional<std::int64_t> page_size) {
  if (db_path.has_parent_path()) {
    if (auto s = store::outside::create_dirs(db_path.parent_path()); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  const DbFile file = DbFile::at(db_path);
  auto conn = open_migrated(file, page_size);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return IndexHandle(db_path, std::make_shared<SharedConnection>(std::move(*conn), file, false));
}

Result<IndexHandle> IndexHandle::open_in(const store::RootDir& folder, std::string_view name,
                                         std::optional<std::int64_t> page_size) {
  const DbFile file = DbFile::in(folder, name);
  auto conn = open_migrated(file, page_size);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return IndexHandle(file.path, std::make_shared<SharedConnection>(std::move(*conn), file, false));
}

}  // namespace corvane::index
