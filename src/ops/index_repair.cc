#include "ops/index_repair.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/diag.h"
#include "common/fd.h"
#include "common/time.h"
#include "common/unicode.h"
#include "index/full_text.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "index/recovery/carry.h"
#include "index/schema.h"
#include "project/pending_changes.h"
#include "project/project_lock.h"
#include "store/atomic_write.h"
#include "store/paths.h"
#include "store/temporary_file.h"

namespace corvane::repair {
namespace {

namespace fs = std::filesystem;
using mutation::IndexKind;

constexpr std::string_view kTarget = "corvane::index";

// The files of the index database, in the order they are moved aside.
constexpr std::string_view kDatabaseFiles[] = {"-wal", "-shm", ""};

// The name SQLite opens beside every database it opens, looking for a rollback journal a killed
// writer left; it opens a file found there for reading, even for a database in WAL mode.
constexpr std::string_view kJournal = "-journal";

// How many copies of damaged index files (`index.db.damaged-<time>`) are kept at most.
constexpr std::size_t kKeptCopies = 3;

// A list longer than this was not written by a mutation.
constexpr std::size_t kMaxListBytes = 16u << 20;

struct LayoutFolder {
  std::string_view name;
  IndexKind kind;
};

constexpr std::array<LayoutFolder, 5> kIndexedFolders = {{{"tasks", IndexKind::Task},
                                                          {"docs", IndexKind::Doc},
                                                          {"epics", IndexKind::Epic},
                                                          {"sprints", IndexKind::Sprint},
                                                          {"milestones", IndexKind::Milestone}}};

// The index kind of a listed path, when it names a Markdown file inside a layout folder the way
// the rebuild's walk would find it (no dot-names, no steps up).
std::optional<IndexKind> listed_kind(const fs::path& rel) {
  if (rel.empty() || rel.has_root_path() || rel.extension() != ".md") return std::nullopt;
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name.starts_with('.')) return std::nullopt;
  }
  const std::string& top = rel.begin()->native();
  for (const LayoutFolder& f : kIndexedFolders) {
    if (top == f.name && std::distance(rel.begin(), rel.end()) > 1) return f.kind;
  }
  return std::nullopt;
}

// A list read back: its text, or that it is longer than any mutation writes one.
struct ListText {
  std::string text;
  bool too_long = false;
};

// The list; nothing when there is no list. Never follows a link or waits on a special file: a
// cloned repository may carry anything under that name.
Result<std::optional<ListText>> read_list(const fs::path& path) {
  auto opened = open_file(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!opened) {
    if (opened.error().code == ENOENT) return std::optional<ListText>();
    return std::unexpected(OpError::fs(path, std::move(opened.error())));
  }
  const int fd = opened->get();
  std::string text;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (static_cast<std::size_t>(st.st_size) > kMaxListBytes) {
    return std::optional<ListText>(ListText{{}, true});
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0 || text.size() > kMaxListBytes) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (err != 0) return std::unexpected(OpError::fs_errno(path, err));
  if (text.size() > kMaxListBytes) return std::optional<ListText>(ListText{{}, true});
  return std::optional<ListText>(ListText{std::move(text)});
}

// Whether no file can be at a listed path that lstat failed on: nothing there, a name too long
// to exist (a create that failed before writing), or a file where a folder of the path should be.
bool cannot_exist(int err) { return err == ENOENT || err == ENAMETOOLONG || err == ENOTDIR; }

// Whether a listed file's read failed for good, so that reading it again will not help: the file
// is a folder or anything but a regular file, is not UTF-8, was refused as leading outside the
// project, is not readable by this user, or is a loop of links. Anything else (no descriptor or
// memory free, an I/O error) may pass.
bool unreadable_for_good(const IoError& cause) {
  switch (cause.kind) {
    case IoErrorKind::IsADirectory:
    case IoErrorKind::InvalidData:
    case IoErrorKind::InvalidInput:
    case IoErrorKind::PermissionDenied:
      return true;
    default:
      return cause.code == ELOOP;
  }
}

// Removes, beside a listed path, what writes of it that were killed midway left: regular files
// named after it with the atomic writer's own temporary suffix, and nothing else.
void remove_temporaries_of(const store::RootDir& root, const fs::path& rel) {
  if (rel.empty() || rel.has_root_path() || !rel.has_filename()) return;
  const std::string name = rel.filename().native();
  if (name == "." || name == "..") return;
  auto dir = store::open_in(root, root.path() / rel.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  auto listing = DirStream::adopt(std::move(*dir));
  if (!listing) return;
  const int fd = listing->fd();
  while (const dirent* de = listing->next()) {
    if (!store::is_temporary_name(de->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(fd, de->d_name, 0);
  }
}

// A line for the user, whatever the names in it hold: one line, harmless on a terminal.
std::string one_line(std::string_view text) {
  std::string line = unicode::terminal_text(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return line;
}

// What the file rows tell about the index as a whole.
struct FileRows {
  bool empty = true;
  // A row keyed by a path outside the root: the index was built where the project was before it
  // was moved or copied.
  bool elsewhere = false;
};

// Two probes of the path key, each reading the first path at or after a bound: the lowest path
// (none: no rows), which lies below the root's prefix when any does, and the first at or past the
// end of that prefix. One short statement stepped twice costs less to prepare than a question of
// its own for each answer, which the opening of every command pays.
Result<FileRows> file_rows(const index::IndexHandle& index, const fs::path& root) {
  std::string below = path_text(root);
  if (!below.ends_with('/')) below += '/';
  // Every path under the root sorts in [below, above): "0" follows "/".
  std::string above = below;
  above.back() = '0';
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stmt =
      lock->conn().prepare("SELECT path FROM files_meta WHERE path >= ?1 ORDER BY path LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const auto first_from = [&](std::string_view bound) -> Result<bool> {
    if (auto s = stmt->bind_all(bound); !s) return std::unexpected(std::move(s.error()));
    return stmt->step();
  };
  auto lowest = first_from("");
  if (!lowest) return std::unexpected(std::move(lowest.error()));
  if (!*lowest) return FileRows{};
  if (stmt->column_text(0) < below) return FileRows{false, true};
  auto past = first_from(above);
  if (!past) return std::unexpected(std::move(past.error()));
  return FileRows{false, *past};
}

bool has_indexed_files(const store::RootDir& root) {
  for (const LayoutFolder& f : kIndexedFolders) {
    if (store::layout_folder_has_markdown(root, f.name)) return true;
  }
  return false;
}

// Moves the index database files at `db` (the main file last) to `aside`, keeping their
// suffixes; files that are not there are passed over.
Status move_database_files(const fs::path& db, const fs::path& aside) {
  // The main file goes last: an old write-ahead log left beside a fresh database would be
  // replayed into it.
  for (std::string_view suffix : kDatabaseFiles) {
    fs::path from = db;
    from += suffix;
    fs::path to = aside;
    to += suffix;
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(OpError::fs_errno(from, errno));
    }
  }
  return {};
}

fs::path with_suffix(const fs::path& db, std::string_view suffix) {
  fs::path file = db;
  file += suffix;
  return file;
}

OpError is_a_folder(const fs::path& path) {
  return OpError::fs(path, IoError::custom(IoErrorKind::IsADirectory, "is a directory; remove it"));
}

// Removes whatever is at `path` but a folder, which is named in the error; nothing there is no
// error. The entry is never opened.
Status remove_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status{} : std::unexpected(OpError::fs_errno(path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(is_a_folder(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(OpError::fs_errno(path, errno));
  }
  return {};
}

// Removes the index database files at `db`, with its rollback journal; files that are not there
// are passed over, and a folder in the place of one is named in the error.
Status remove_database_files(const fs::path& db) {
  for (std::string_view suffix :
       {kJournal, kDatabaseFiles[0], kDatabaseFiles[1], kDatabaseFiles[2]}) {
    if (auto s = remove_entry(with_suffix(db, suffix)); !s) return s;
  }
  return {};
}

// Makes the journal name of a database file this program made (a kept copy, a moved index) safe
// for SQLite to open the database: a link, FIFO or other special file there is removed, a folder
// named in the error; a regular file stays, as a journal SQLite may need.
Status clear_journal_name(const fs::path& db) {
  const fs::path journal = with_suffix(db, kJournal);
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return remove_entry(journal);
}

// Where a fresh rebuild builds the index: `index.db.fresh`.
fs::path fresh_path(const index::IndexHandle& index) {
  fs::path fresh = index.db_path();
  fresh += ".fresh";
  return fresh;
}

// The database files at a path, removed however the scope that holds them ends.
struct RemovedAtExit {
  fs::path db;
  ~RemovedAtExit() { (void)remove_database_files(db); }
};

// What a copy's name adds to the index file's, and how many numbered names a copy may take in
// one second.
constexpr std::string_view kKeptInfix = ".damaged-";
constexpr int kKeptNames = 100;

// Where a damaged index is kept: `index.db.damaged-<UTC time>`, with a number added when that name
// is taken already: by a file at it or at its -wal or -shm, or by a regular file or a folder at
// its -journal (anything else there is removed before SQLite opens the file).
Result<fs::path> aside_path(const fs::path& db) {
  std::string stamp = Instant::now().to_seconds_z();
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const fs::path first = with_suffix(db, fmt::format("{}{}", kKeptInfix, stamp));
  for (int n = 1; n <= kKeptNames; ++n) {
    const fs::path aside = n == 1 ? first : with_suffix(first, fmt::format("-{}", n));
    bool taken = false;
    for (std::string_view suffix : kDatabaseFiles) {
      struct stat st {};
      if (::lstat(with_suffix(aside, suffix).c_str(), &st) == 0 || errno != ENOENT) taken = true;
    }
    struct stat st {};
    if (::lstat(with_suffix(aside, kJournal).c_str(), &st) == 0) {
      taken = taken || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
      taken = true;
    }
    if (!taken) return aside;
  }
  return std::unexpected(OpError::fs(
      first, IoError::custom(IoErrorKind::AlreadyExists,
                             fmt::format("this name for a copy of the damaged index is taken, as "
                                         "are the names from -2 to -{} after it",
                                         kKeptNames))));
}

// The order of the name of a copy of the index file `db_name` among the others: its time, then
// its number. Nothing for a name `aside_path` does not make.
std::optional<std::pair<std::string, int>> kept_copy_order(std::string_view name,
                                                           std::string_view db_name) {
  constexpr std::size_t kStampSize = std::string_view("20250301T093000Z").size();
  if (!name.starts_with(db_name) || !name.substr(db_name.size()).starts_with(kKeptInfix)) {
    return std::nullopt;
  }
  name.remove_prefix(db_name.size() + kKeptInfix.size());
  if (name.size() < kStampSize) return std::nullopt;
  const std::string_view stamp = name.substr(0, kStampSize);
  for (std::size_t i = 0; i < kStampSize; ++i) {
    const char c = stamp[i];
    const bool want_digit = i != 8 && i != kStampSize - 1;
    if (want_digit ? (c < '0' || c > '9') : c != (i == 8 ? 'T' : 'Z')) return std::nullopt;
  }
  name.remove_prefix(kStampSize);
  int number = 1;
  if (!name.empty()) {
    if (name.size() < 2 || name.size() > 4 || name[0] != '-' || name[1] == '0') return std::nullopt;
    number = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
  }
  return std::pair(std::string(stamp), number);
}

// Removes the copies of damaged index files beyond the newest `kKeptCopies`, each with its -wal,
// -shm and -journal, and returns the ones removed, oldest first. Folders are left alone.
std::vector<fs::path> remove_older_copies(const fs::path& db) {
  const fs::path dir = db.parent_path();
  const std::string db_name = db.filename().native();
  std::vector<std::pair<std::pair<std::string, int>, std::string>> copies;
  if (auto listing = DirStream::open(dir)) {
    while (const dirent* de = listing->next()) {
      if (auto order = kept_copy_order(de->d_name, db_name)) {
        copies.emplace_back(*order, de->d_name);
      }
    }
  }
  std::vector<fs::path> removed;
  if (copies.size() <= kKeptCopies) return removed;
  std::ranges::sort(copies);
  copies.resize(copies.size() - kKeptCopies);
  for (const auto& copy : copies) {
    const fs::path path = dir / copy.second;
    bool gone = false;
    for (std::string_view suffix :
         {kJournal, kDatabaseFiles[0], kDatabaseFiles[1], kDatabaseFiles[2]}) {
      struct stat st {};
      const fs::path file = with_suffix(path, suffix);
      if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (::unlink(file.c_str()) == 0 && suffix.empty()) gone = true;
    }
    if (gone) removed.push_back(path);
  }
  return removed;
}

// The words of a notice on the copies `remove_older_copies` removed; empty for none.
std::string removed_copies_text(const std::vector<fs::path>& removed) {
  if (removed.empty()) return {};
  std::string names;
  for (const fs::path& p : removed) names += (names.empty() ? "" : ", ") + path_text(p);
  return fmt::format("; removed the older cop{} {}, as only the newest {} are kept",
                     removed.size() == 1 ? "y" : "ies", names, kKeptCopies);
}

// Reads the list of tables of the database file at `path` with a connection of its own, for
// reading only; the failure says why SQLite could not.
Status read_schema(const fs::path& path) {
  auto conn =
      index::sqlite::Connection::open(path.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return {};
}

// The innermost collector of this thread's rebuilds.
thread_local RebuildsMade* t_rebuilds = nullptr;

// The words of a notice on what a carry of the history kept and left behind.
std::string history_text(const index::recovery::CarriedHistory& carried) {
  const auto entries = [](std::uint64_t n) {
    return fmt::format("{} audit entr{}", n, n == 1 ? "y" : "ies");
  };
  const auto keys = [](std::uint64_t n) {
    return fmt::format("{} idempotency key{}", n, n == 1 ? "" : "s");
  };
  // A count of rows left behind that is only the least it can be says so.
  const auto at_least = [](bool exact) { return exact ? "" : "at least "; };
  std::string text =
      fmt::format("kept {} and {}", entries(carried.entries), keys(carried.keys));
  if (carried.left_some()) {
    text += fmt::format(
        "; left behind {}{} and {}{} that could not be read or were not as Corvane writes them",
        at_least(carried.entries_left_exact), entries(carried.entries_left),
        at_least(carried.keys_left_exact), keys(carried.keys_left));
  }
  return text;
}

// A sound database not as the program writes it, rebuilt in a fresh file with its history and
// copied into the index file; `why` says what was wrong. The caller holds the project lock.
Result<index::IndexHandle> rebuild_as_written(const Project& project, const OpError& why,
                                              std::vector<std::string>& notices) {
  auto live = index::IndexHandle::open_as_is(project.root);
  if (!live) return std::unexpected(std::move(live.error()));
  const auto start = std::chrono::steady_clock::now();
  auto fresh = rebuild_in_fresh_file(project, *live);
  if (fresh) RebuildsMade::note(fresh->counts, start, true);
  if (!fresh) {
    return std::unexpected(OpError::index(fmt::format(
        "{}; rebuilding it failed: {}", why.message(), fresh.error().to_string())));
  }
  remove_pending_reindex(project.root);
  notices.push_back(fresh->told(why.message()));
  return index::IndexHandle::open_for_project(project.root);
}

// An unusable index file moved aside, and a fresh index built in its place.
struct MovedAside {
  index::IndexHandle index;
  fs::path aside;
  // What history the moved file still gave; the failure to read it.
  Result<index::recovery::CarriedHistory> carried;
  // Whether nothing of the moved file could be read, not even what tables it holds.
  bool unread = false;
  Result<index::RebuildCounts> counts;
  // Older copies of damaged index files removed (`remove_older_copies`).
  std::vector<fs::path> removed;

  // The words of a notice on what became of the history.
  std::string history() const {
    if (!carried) {
      return "kept none of its history, which stays in the moved file (" +
             carried.error().to_string() + ")";
    }
    std::string text = history_text(*carried);
    if (carried->left_some()) {
      text += " (those stay in the moved file)";
    } else if (unread) {
      // A mended header, say, makes its rows readable again.
      text += " (the audit history and idempotency keys stay in the moved file)";
    }
    return text;
  }
};

// Moves the index file at `db` aside together with its -wal and -shm, opens a fresh index in its
// place, carries over what history the moved file still gives and rebuilds it; a failure to
// rebuild is left in `counts`. The caller holds the project lock.
Result<MovedAside> move_aside_and_rebuild(const Project& project, const fs::path& db) {
  auto aside = aside_path(db);
  if (!aside) return std::unexpected(std::move(aside.error()));
  if (auto moved = move_database_files(db, *aside); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  auto index = index::IndexHandle::open_for_project(project.root);
  if (!index) return std::unexpected(std::move(index.error()));
  // Reading the moved file opens its journal's name.
  auto cleared = clear_journal_name(*aside);
  auto carried = cleared ? index::recovery::carry_history(*index, *aside)
                         : Result<index::recovery::CarriedHistory>(std::unexpected(cleared.error()));
  const bool read_nothing =
      carried && carried->entries + carried->keys == 0 && !carried->left_some();
  const bool unread = read_nothing && !read_schema(*aside);
  const auto start = std::chrono::steady_clock::now();
  auto counts = index::rebuild_all(*index, project);
  if (counts) {
    RebuildsMade::note(*counts, start, true);
    remove_pending_reindex(project.root);
  }
  auto removed = remove_older_copies(db);
  return MovedAside{std::move(*index), std::move(*aside), std::move(carried), unread,
                    std::move(counts), std::move(removed)};
}

// Under the project lock, moves a damaged index file (not a database, or malformed) aside
// together with its -wal and -shm, opens a fresh index in its place, carries over what history
// the moved file still gives and rebuilds it; `notices` gets the line that tells where the old
// file went and what of its history came along. An index not as the program writes it is rebuilt
// with its history instead (`rebuild_as_written`). Processes that find the same damage wait for
// the lock and then open what the first one built.
Result<index::IndexHandle> replace_damaged_index(const Project& project,
                                                 std::vector<std::string>& notices) {
  auto lock = ProjectLock::acquire(project.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Another process may have replaced it while this one waited.
  auto again = index::IndexHandle::try_open_for_project(project.root);
  if (again) return std::move(*again);
  const index::Damage damage = again.error().damage;
  if (damage == index::Damage::None) return std::unexpected(std::move(again.error().error));
  if (damage == index::Damage::NotAsWritten) {
    return rebuild_as_written(project, again.error().error, notices);
  }
  const fs::path db = project.root / ".corvane" / "index.db";
  auto moved = move_aside_and_rebuild(project, db);
  if (!moved) return std::unexpected(std::move(moved.error()));
  notices.push_back(one_line(fmt::format(
      "{} {}; moved it to {} and built a fresh index from the project files; {}{}", path_text(db),
      damage == index::Damage::NotADatabase ? "was not a database" : "was damaged",
      path_text(moved->aside), moved->history(), removed_copies_text(moved->removed))));
  if (!moved->counts) {
    diag::warn(kTarget, "rebuilding the fresh index failed",
               {{"error", moved->counts.error().to_string()}});
  }
  return std::move(moved->index);
}

Result<index::FullTextCheck> check_full_text(const index::IndexHandle& index) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return index::check_full_text(lock->conn());
}

// The error with more words after its own, of the same kind.
OpError followed_by(const OpError& error, std::string_view more) {
  switch (error.kind()) {
    case OpError::Kind::Fs: {
      IoError cause = *error.cause();
      cause.text += more;
      return OpError::fs(error.path(), std::move(cause));
    }
    case OpError::Kind::Parse:
      return OpError::parse(error.path(), error.message() + std::string(more));
    case OpError::Kind::Search:
      return OpError::search(error.message() + std::string(more))
          .with_sqlite_code(error.sqlite_code());
    case OpError::Kind::Serialization:
      return OpError::serialization(error.message() + std::string(more));
    case OpError::Kind::Internal:
      return OpError::internal(error.message() + std::string(more));
    case OpError::Kind::Index:
      break;
  }
  return OpError::index(error.message() + std::string(more)).with_sqlite_code(error.sqlite_code());
}

// Nobody else opens the fresh file, and a rebuild killed midway starts again from the index: it
// needs neither a journal on the disk nor a write-ahead log, which would hold the whole rebuild
// once more. The journal in memory still undoes a file's rows that break a constraint.
constexpr std::string_view kFreshJournal = "PRAGMA journal_mode = MEMORY";

// Gives the room of a database file's pages back to the disk as a copy of it takes them: all but
// the first page, which the copy reads again at each step, are no longer read. A file system that
// cannot punch holes keeps them. Its descriptor must be closed only after SQLite's connection to
// the file: closing one drops the process's locks on the file.
class PagesGivenBack {
 public:
  PagesGivenBack(const fs::path& file, std::int64_t page_size) : page_size_(page_size) {
    if (auto opened = open_file(file, O_RDWR | O_NOFOLLOW)) fd_ = std::move(*opened);
  }

  // The first `pages` pages are copied.
  void up_to(std::int64_t pages) {
    if (!fd_.valid() || !punches_ || pages <= given_) return;
    punches_ = ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           given_ * page_size_, (pages - given_) * page_size_) == 0;
    if (punches_) given_ = pages;
  }

 private:
  Fd fd_;
  std::int64_t page_size_;
  std::int64_t given_ = 1;
  bool punches_ = true;
};

// Undoes the renames of `moved` (each from its first name to its second), the last first.
void rename_back(const std::vector<std::pair<fs::path, fs::path>>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    (void)::rename(it->second.c_str(), it->first.c_str());
  }
}

// Puts the fresh database file `fresh` in the place of the index file `db`, and keeps the index
// file, with its -wal and -shm, as `aside`: renames, which need no room on the disk, where a copy
// of the index would need as much again. The fresh file takes the index file's mode first. The
// index file keeps its path until the fresh file replaces it, by a second name (a hard link; a
// file system without them has it renamed just before). Other processes that have the old file
// open go on reading it where it now is, with its own log and map, until they follow the
// replacement; closing it, SQLite leaves the files now at its old path alone, since it has moved.
// A step that fails undoes the ones before it.
Status swap_in_fresh_file(const fs::path& db, const fs::path& fresh, const fs::path& aside) {
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0) return std::unexpected(OpError::fs_errno(db, errno));
  {
    auto opened = open_file(fresh, O_RDONLY | O_NOFOLLOW);
    if (!opened) return std::unexpected(OpError::fs(fresh, std::move(opened.error())));
    if (::fchmod(opened->get(), st.st_mode & 07777) != 0) {
      return std::unexpected(OpError::fs_errno(fresh, errno));
    }
  }
  const bool linked = ::link(db.c_str(), aside.c_str()) == 0;
  if (!linked && errno != EPERM && errno != EOPNOTSUPP) {
    return std::unexpected(OpError::fs_errno(aside, errno));
  }
  std::vector<std::pair<fs::path, fs::path>> moved;
  const auto undo = [&](const fs::path& at, int err) -> Status {
    rename_back(moved);
    if (linked) ::unlink(aside.c_str());
    return std::unexpected(OpError::fs_errno(at, err));
  };
  // The log and the map go before the main file: the fresh file must never meet them.
  for (std::string_view suffix : kDatabaseFiles) {
    if (suffix.empty() && linked) continue;
    fs::path from = with_suffix(db, suffix);
    fs::path to = with_suffix(aside, suffix);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      if (errno == ENOENT && !suffix.empty()) continue;
      return undo(from, errno);
    }
    moved.emplace_back(std::move(from), std::move(to));
  }
  if (::rename(fresh.c_str(), db.c_str()) != 0) return undo(fresh, errno);
  return {};
}

// The rebuild in a fresh file of an index file that SQLite finds no database at all: no copy into
// it can begin. It is moved aside, a fresh index is built in its place, and `index` follows it.
Result<FreshRebuild> move_no_database_aside(const Project& project,
                                            const index::IndexHandle& index) {
  FreshRebuild done;
  {
    // The new index's own handle goes at the end of this scope; the caller's follows the file in
    // place, as every other process does.
    auto moved = move_aside_and_rebuild(project, index.db_path());
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (!moved->counts) {
      return std::unexpected(followed_by(
          moved->counts.error(),
          fmt::format(" (moved {} to {}; the next command rebuilds the index in its place)",
                      path_text(index.db_path()), path_text(moved->aside))));
    }
    done.counts = *moved->counts;
    if (moved->carried) done.carried = *moved->carried;
    done.kept_old = moved->aside;
    done.history_unread = moved->unread || !moved->carried;
    done.removed_copies = std::move(moved->removed);
  }
  if (auto followed = index.follow_replacement(); !followed) {
    return std::unexpected(followed_by(
        followed.error(),
        fmt::format(" (moved {} to {})", path_text(index.db_path()), path_text(*done.kept_old))));
  }
  return done;
}

}  // namespace

RebuildsMade::RebuildsMade() : outer_(std::exchange(t_rebuilds, this)) {}

RebuildsMade::~RebuildsMade() { t_rebuilds = outer_; }

std::optional<RebuildMade> RebuildsMade::take() {
  if (t_rebuilds == nullptr) return std::nullopt;
  return std::exchange(t_rebuilds->made_, std::nullopt);
}

void RebuildsMade::note(const index::RebuildCounts& counts,
                        std::chrono::steady_clock::time_point start, bool fresh) {
  if (t_rebuilds == nullptr) return;
  RebuildMade& made = t_rebuilds->made_ ? *t_rebuilds->made_ : t_rebuilds->made_.emplace();
  made.counts = counts;
  made.took += std::chrono::steady_clock::now() - start;
  made.fresh = made.fresh || fresh;
}

fs::path pending_reindex_path(const fs::path& root) { return pending_changes_path(root); }

void remove_pending_reindex(const fs::path& root) {
  ::unlink(pending_reindex_path(root).c_str());
}

Status bring_in_step(const Project& project, const index::IndexHandle& index, IndexKind kind,
                     const fs::path& path) {
  if (kind == IndexKind::None) return {};
  if (auto st = store::lstat_in(project.dir, path); st && !*st) {
    return index::remove_path(index, path);
  }
  return mutation::reindex(index, project, kind, path);
}

Status recover_pending_reindex(const Project& project, const index::IndexHandle& index,
                               std::vector<std::string>& notices) {
  const fs::path list_path = pending_reindex_path(project.root);
  struct stat st {};
  if (::lstat(list_path.c_str(), &st) != 0) return {};
  auto lock = lock_project(project, index);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto list = read_list(list_path);
  if (!list) {
    remove_pending_reindex(project.root);
    notices.push_back(one_line(fmt::format("{} could not be read and was removed ({})",
                                           path_text(list_path), list.error().to_string())));
    return std::unexpected(std::move(list.error()));
  }
  if (!*list) return {};  // another process worked it off meanwhile
  remove_temporaries_of(project.dir, fs::path(".corvane") / "pending-reindex");
  if ((*list)->too_long) {
    // Whatever it names, a full rebuild brings every file in step.
    const auto start = std::chrono::steady_clock::now();
    auto counts = index::rebuild_all(index, project);
    if (!counts) {
      notices.push_back(one_line(fmt::format(
          "{} is longer than {} MiB, and bringing the whole index in step with the project files "
          "failed ({}); it stays for the next command",
          path_text(list_path), kMaxListBytes >> 20, counts.error().to_string())));
      return std::unexpected(std::move(counts.error()));
    }
    RebuildsMade::note(*counts, start, false);
    remove_pending_reindex(project.root);
    notices.push_back(fmt::format(
        "{} was longer than {} MiB; brought the whole index in step with the project files and "
        "removed it",
        path_text(list_path), kMaxListBytes >> 20));
    return {};
  }

  // A line whose file cannot be read for good is dropped, since reading it again will not help;
  // a line whose read may pass (EMFILE, EIO ...) or that failed for the index's sake (read-only,
  // locked, disk full) stays for the next try. Once the index has failed, the lines after it are
  // kept untried: each try would wait out the same lock.
  Status first_failure;
  std::string kept_text;
  std::size_t kept = 0;
  std::size_t dropped = 0;
  bool index_failed = false;
  for (const std::string& line : pending_paths((*list)->text)) {
    const fs::path rel{line};
    remove_temporaries_of(project.dir, rel);
    const auto kind = listed_kind(rel);
    if (!kind) continue;
    auto path = store::resolve_under_root(project.root, rel);
    if (!path) continue;
    if (!index_failed) {
      // A path where no file can be only loses whatever rows it has, as a removed file does.
      auto there = store::lstat_in(project.dir, *path);
      const IoError* why = there ? nullptr : there.error().cause();
      auto ok = (there && !*there) || (why != nullptr && cannot_exist(why->code))
                    ? index::remove_path(index, *path)
                    : bring_in_step(project, index, *kind, *path);
      if (ok) continue;
      if (first_failure) first_failure = ok;
      const IoError* cause = ok.error().cause();
      const bool read_failed = cause != nullptr && ok.error().path() == path_text(*path);
      if (read_failed && unreadable_for_good(*cause)) {
        ++dropped;
        continue;
      }
      if (!read_failed) index_failed = true;
    }
    // Every line read back has a line form: it was one.
    kept_text += *pending_line(line);
    kept_text += '\n';
    ++kept;
  }
  if (kept == 0) {
    remove_pending_reindex(project.root);
  } else if (auto s = store::atomic_write(list_path, kept_text); !s) {
    // The whole list stays, which names every kept line too.
    diag::warn(kTarget, "shortening the list of unfinished changes failed",
               {{"error", s.error().to_string()}});
  }
  if (kept > 0 || dropped > 0) {
    std::string line = path_text(list_path) + ": ";
    if (kept > 0) {
      line += fmt::format(
          "{} changed file{} could not be brought into the index; listed for the next command",
          kept, kept == 1 ? "" : "s");
    }
    if (dropped > 0) {
      line += fmt::format("{}dropped {} file{} that cannot be read", kept > 0 ? "; " : "",
                          dropped, dropped == 1 ? "" : "s");
    }
    notices.push_back(one_line(fmt::format("{} ({})", line, first_failure.error().to_string())));
  }
  return first_failure;
}

Result<RebuildReason> rebuild_if_needed(const Project& project, const index::IndexHandle& index) {
  const auto reason = [&](const FileRows& rows) {
    if (rows.elsewhere) return RebuildReason::Moved;
    if (rows.empty && has_indexed_files(project.dir)) return RebuildReason::Empty;
    return RebuildReason::None;
  };
  auto rows = file_rows(index, project.root);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (reason(*rows) == RebuildReason::None) return RebuildReason::None;
  auto lock = lock_project(project, index);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Another process may have rebuilt it while this one waited.
  rows = file_rows(index, project.root);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const RebuildReason why = reason(*rows);
  if (why == RebuildReason::None) return why;
  const auto start = std::chrono::steady_clock::now();
  auto counts = index::rebuild_all(index, project);
  if (!counts) return std::unexpected(std::move(counts.error()));
  RebuildsMade::note(*counts, start, false);
  // Every file is in step now, whatever a list names.
  remove_pending_reindex(project.root);
  return why;
}

Result<std::optional<std::string>> repair_full_text_if_needed(const Project& project,
                                                              const index::IndexHandle& index) {
  auto check = check_full_text(index);
  if (!check) return std::unexpected(std::move(check.error()));
  if (check->damage == index::FullTextDamage::None) return std::optional<std::string>();
  auto project_lock = lock_project(project, index);
  if (!project_lock) return std::unexpected(std::move(project_lock.error()));
  // Another process may have rebuilt it while this one waited.
  check = check_full_text(index);
  if (!check) return std::unexpected(std::move(check.error()));
  if (check->damage == index::FullTextDamage::None) return std::optional<std::string>();
  if (auto s = index::rebuild_full_text_table(index); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::optional<std::string>(index::full_text_rebuilt_text(index.db_path(), *check));
}

Status remove_fresh_files(const index::IndexHandle& index) {
  return remove_database_files(fresh_path(index));
}

Result<FreshRebuild> rebuild_in_fresh_file(const Project& project,
                                           const index::IndexHandle& index) {
  const fs::path& db = index.db_path();
  const fs::path fresh = fresh_path(index);
  if (auto s = remove_fresh_files(index); !s) return std::unexpected(std::move(s.error()));
  // Reading the index with a connection of its own, as the carry does, opens its journal's name.
  if (auto s = index::check_plain_file(with_suffix(db, kJournal)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto read = read_schema(db);
      !read && index::damage_of(read.error().sqlite_code()) == index::Damage::NotADatabase) {
    return move_no_database_aside(project, index);
  }
  std::int64_t page_size = 0;
  {
    auto lock = index.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    // The index's log may hold the pages of a write that was undone (a rebuild in place that met
    // the damage): the room goes back to the disk before the fresh file takes it.
    (void)lock->conn().checkpoint("TRUNCATE");
    auto stmt = lock->conn().prepare("PRAGMA page_size");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    page_size = stmt->column_int64(0);
  }
  const auto step = [](FreshRebuildStep at) {
    if (fresh_rebuild_step != nullptr) fresh_rebuild_step(at);
  };
  FreshRebuild done;
  // What the rebuild wrote goes again when it fails, and the error says so.
  const auto failed = [&](const OpError& error) -> Result<FreshRebuild> {
    return std::unexpected(followed_by(
        error, fmt::format("; the index is as it was, and the files the rebuild wrote are removed "
                           "({})",
                           path_text(fresh))));
  };
  // Declared before the fresh index, so that its connection is closed when the files go.
  const RemovedAtExit fresh_files{fresh};
  std::optional<PagesGivenBack> given_back;
  std::optional<index::IndexHandle> fresh_index;
  if (auto opened = index::IndexHandle::open(fresh, page_size); !opened) {
    return failed(opened.error());
  } else {
    fresh_index.emplace(std::move(*opened));
  }
  if (auto lock = fresh_index->lock(); !lock) {
    return failed(lock.error());
  } else if (auto s = lock->conn().execute_batch(kFreshJournal); !s) {
    return failed(s.error());
  }
  auto carried = index::recovery::carry_history(*fresh_index, db);
  if (!carried) return failed(carried.error());
  done.carried = *carried;
  auto counts = index::rebuild_all(*fresh_index, project);
  if (!counts) return failed(counts.error());
  done.counts = *counts;
  step(FreshRebuildStep::Built);
  if (done.carried.left_some()) {
    // The rows left behind may yet be read from the old file, with other tools: it is kept whole
    // under another name, and the fresh file takes its place.
    auto aside = aside_path(db);
    if (!aside) return failed(aside.error());
    if (auto s = clear_journal_name(*aside); !s) return failed(s.error());
    {
      // The fresh file goes into place as the index is written, with a log; its connection is
      // closed before, which leaves no log behind.
      auto lock = fresh_index->lock();
      if (!lock) return failed(lock.error());
      if (auto s = lock->conn().execute_batch("PRAGMA journal_mode = WAL"); !s) {
        return failed(s.error());
      }
    }
    fresh_index.reset();
    {
      // The old file's log goes into it, so that the file kept is whole on its own.
      auto lock = index.lock();
      if (!lock) return failed(lock.error());
      (void)lock->conn().checkpoint("TRUNCATE");
    }
    if (auto s = swap_in_fresh_file(db, fresh, *aside); !s) return failed(s.error());
    done.kept_old = *aside;
    // Nothing writes the kept file again: it needs no map, and no log once the checkpoint
    // emptied it (a reader of another process may have kept it from finishing).
    (void)::unlink(with_suffix(*aside, kDatabaseFiles[1]).c_str());
    if (struct stat st {}; ::lstat(with_suffix(*aside, kDatabaseFiles[0]).c_str(), &st) == 0 &&
                           S_ISREG(st.st_mode) && st.st_size == 0) {
      (void)::unlink(with_suffix(*aside, kDatabaseFiles[0]).c_str());
    }
    step(FreshRebuildStep::KeptOld);
    step(FreshRebuildStep::Copied);
    done.removed_copies = remove_older_copies(db);
    if (auto followed = index.follow_replacement(); !followed) {
      return std::unexpected(
          followed_by(followed.error(), fmt::format(" (rebuilt {} and kept the old file as {})",
                                                    path_text(db), path_text(*aside))));
    }
    return done;
  }
  step(FreshRebuildStep::KeptOld);
  given_back.emplace(fresh, page_size);
  if (auto s = index::replace_index_content(index, *fresh_index,
                                            [&](std::int64_t copied) {
                                              step(FreshRebuildStep::Copying);
                                              given_back->up_to(copied);
                                            });
      !s) {
    // The index's log holds the pages of the copy that was undone: it gives that room back.
    if (auto lock = index.lock()) (void)lock->conn().checkpoint("TRUNCATE");
    return failed(s.error());
  }
  step(FreshRebuildStep::Copied);
  return done;
}

Result<std::optional<std::string>> needs_fresh_rebuild(const index::IndexHandle& index) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  index::sqlite::Connection& conn = lock->conn();
  const std::string file = path_text(index.db_path());
  auto why = index::schema::foreign_object(conn);
  if (!why) return std::unexpected(std::move(why.error()));
  if (*why) return std::optional<std::string>(one_line(fmt::format("{} {}", file, **why)));
  why = index::recovery::history_damage(conn, file);
  if (!why) return std::unexpected(std::move(why.error()));
  if (!*why) return why;
  return std::optional<std::string>(one_line(**why));
}

std::string FreshRebuild::told(std::string_view why) const {
  std::string line =
      fmt::format("{}; rebuilt it from the project files and {}", why, history_text(carried));
  if (history_unread) line += " (the audit history and idempotency keys stay in the old file)";
  if (kept_old) line += "; the old file is kept as " + path_text(*kept_old);
  return one_line(line + removed_copies_text(removed_copies));
}

Status ensure_as_written(const Project& project, const index::IndexHandle& index) {
  auto why = index.foreign_to_writes();
  if (!why && index::damage_of(why.error().sqlite_code()) == index::Damage::NotADatabase) {
    // The file was overwritten under this process: nothing was written yet, and the write goes
    // into a fresh index.
    auto replaced = replace_unusable(project, index);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    for (std::string& line : *replaced) diag::notice(kTarget, std::move(line));
    why = index.foreign_to_writes();
  }
  if (!why) return std::unexpected(std::move(why.error()));
  if (!*why) return {};
  const auto start = std::chrono::steady_clock::now();
  auto fresh = rebuild_in_fresh_file(project, index);
  if (fresh) RebuildsMade::note(fresh->counts, start, true);
  if (!fresh) {
    return std::unexpected(OpError::index(
        fmt::format("{}; rebuilding it failed: {}", **why, fresh.error().to_string())));
  }
  diag::notice(kTarget, fresh->told(**why));
  return {};
}

Result<ProjectLock> lock_project(const Project& project, const index::IndexHandle& index) {
  auto lock = ProjectLock::acquire(project.root);
  if (!lock) return lock;
  if (auto followed = index.follow_replacement(); !followed) {
    return std::unexpected(std::move(followed.error()));
  }
  if (auto ok = ensure_as_written(project, index); !ok) return std::unexpected(ok.error());
  return lock;
}

Result<std::vector<std::string>> replace_unusable(const Project& project,
                                                  const index::IndexHandle& index) {
  std::vector<std::string> notices;
  if (auto replaced = replace_damaged_index(project, notices); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  if (auto followed = index.follow_replacement(); !followed) {
    return std::unexpected(std::move(followed.error()));
  }
  return notices;
}

Status use_live_index(const Project& project, const index::IndexHandle& index) {
  auto followed = index.follow_replacement();
  if (!followed) {
    // The file in the index's place cannot be opened. One that is damaged is replaced as an
    // opening replaces it, and this process goes on with the new one.
    auto replaced = replace_unusable(project, index);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    for (std::string& line : *replaced) diag::notice(kTarget, std::move(line));
    return {};
  }
  if (*followed) {
    for (std::string& line : repair_on_open(project, index)) diag::warn(kTarget, std::move(line));
  }
  return {};
}

std::vector<std::string> repair_on_open(const Project& project, const index::IndexHandle& index) {
  std::vector<std::string> notices;
  auto rebuilt = rebuild_if_needed(project, index);
  if (rebuilt && *rebuilt == RebuildReason::None) {
    // A whole rebuild makes the full-text table anew as well.
    auto mended = repair_full_text_if_needed(project, index);
    if (!mended) {
      diag::warn(kTarget, "the full-text index is damaged and rebuilding it failed",
                 {{"error", mended.error().to_string()}});
    } else if (*mended) {
      notices.push_back(std::move(**mended));
    }
  }
  if (!rebuilt) {
    diag::warn(kTarget, "index is out of step and rebuilding it failed",
               {{"error", rebuilt.error().to_string()}});
  } else if (*rebuilt == RebuildReason::Empty) {
    diag::emit(diag::Event{std::string(kTarget), diag::Level::Info,
                           "index was empty; rebuilt it from the project files", {}});
  } else if (*rebuilt == RebuildReason::Moved) {
    notices.push_back(fmt::format(
        "the index held paths outside {}, as after the project was moved or copied; rebuilt it "
        "from the project files",
        path_text(project.root)));
  }
  if (auto ok = recover_pending_reindex(project, index, notices); !ok) {
    diag::warn(kTarget, "bringing the index in step with an unfinished change failed",
               {{"error", ok.error().to_string()}});
  }
  return notices;
}

Result<RepairedIndex> open_repaired(const Project& project) {
  std::vector<std::string> notices;
  auto opened = index::IndexHandle::try_open_for_project(project.root);
  Result<index::IndexHandle> index = [&]() -> Result<index::IndexHandle> {
    if (opened) return std::move(*opened);
    if (opened.error().damage == index::Damage::None) {
      return std::unexpected(std::move(opened.error().error));
    }
    return replace_damaged_index(project, notices);
  }();
  if (!index) return std::unexpected(std::move(index.error()));
  for (std::string& line : index->take_open_notices()) notices.push_back(std::move(line));
  if (index->written_by_later_release()) {
    notices.push_back(fmt::format(
        "{} was written by a later release of Corvane; what this release does not know of its "
        "schema is left as it is",
        path_text(index->db_path())));
  }
  for (std::string& line : repair_on_open(project, *index)) notices.push_back(std::move(line));
  return RepairedIndex{std::move(*index), std::move(notices)};
}

}  // namespace corvane::repair
