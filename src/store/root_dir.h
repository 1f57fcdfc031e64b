#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace corvane::store {

struct HeldListing;
enum class Metadata;

// A folder opened once, that paths are resolved beneath: the project root, or a folder inside it
// that some paths must not leave (docs/). Every read, listing, write, rename and removal of
// project content goes through handles opened beneath it, each name of a path resolved inside the
// folder when it is used, so that a file or a folder on the way swapped for a link meanwhile
// never leads one of them out. Links that stay inside work. Copies share the descriptor.
//
// The functions below take the folder and a path inside it, absolute (beginning with `path()`)
// or relative to it; errors name the path as given. A path or link that leads out of the folder
// is Fs with "path escapes project root", and so is one holding U+0000 (refuse_nul's error).
class RootDir {
 public:
  // No folder: every access through it fails with EBADF.
  RootDir() = default;

  // Opens the folder at `path`, trusted as given (the project's canonical root); a failure is Fs
  // on it.
  [[nodiscard]] static Result<RootDir> open(const std::filesystem::path& path);

  // The folder `path` inside this one, opened beneath it (through links that stay inside), as a
  // folder that its own paths must not leave; it keeps the name `path` names it by.
  [[nodiscard]] Result<RootDir> open_folder(const std::filesystem::path& path) const;

  // The folder `name` directly in this one, opened without following a link: what is there when
  // it is used is never what the name leads to then, but this folder. A link there is Fs ELOOP
  // and anything else that is no folder Fs ENOTDIR, on `path() / name`, which it keeps as its
  // name. A missing folder is made first (0777 less the umask) with `Missing::Create`.
  enum class Missing { Fail, Create };
  [[nodiscard]] Result<RootDir> open_child_folder(std::string_view name, Missing missing) const;

  // The folder's name: the root a project is opened at, or the inner folder's path under it.
  const std::filesystem::path& path() const { return path_; }
  // The open folder's descriptor, -1 for none.
  int fd() const { return fd_ ? fd_->get() : -1; }
  bool valid() const { return fd_ != nullptr; }

  // The folder a folder of `open_child_folder` was opened in; nullptr for any other.
  const RootDir* parent() const;

  // Whether the entry at this folder's name in its parent, looked at without following a link,
  // is still the folder held open: false once it was renamed aside, removed, or replaced by
  // another folder (a copy of it) or by anything else. Always true for a folder that
  // `open_child_folder` did not open. Costs two stats.
  bool at_its_name() const;

  // Makes this folder's descriptor, and so every copy of this folder, lead to the folder `other`
  // holds, in place (dup3(2)): the descriptor's number stays, so that names formed through it
  // before ("/proc/self/fd/<N>/...") lead into `other` from now on. For following a folder
  // replaced at its name by `other`, opened there the same way; `other` keeps its own descriptor.
  [[nodiscard]] Status take_place_of(const RootDir& other) const;

 private:
  struct ChildOf;

  RootDir(std::filesystem::path path, Fd fd)
      : path_(std::move(path)), fd_(std::make_shared<const Fd>(std::move(fd))) {}

  friend Result<HeldListing> list_held_folder(const RootDir& dir,
                                              const std::filesystem::path& path,
                                              Metadata metadata);

  std::filesystem::path path_;
  std::shared_ptr<const Fd> fd_;
  // Where `open_child_folder` found it: null for other folders.
  std::shared_ptr<const ChildOf> child_of_;
};

// The path relative to the folder (names as written, "." for the folder itself), or nothing when
// it does not lie below the folder name by name.
std::optional<std::string> relative_inside(const RootDir& dir, const std::filesystem::path& path);

// A path the user named (relative to the working folder), absolute with its "." and ".." worked
// out name by name, when it lies below the folder; nothing for a path elsewhere, which is the
// user's own and is reached as named.
std::optional<std::filesystem::path> named_path_inside(const RootDir& dir,
                                                       const std::filesystem::path& named);

// Opens what is at `path` beneath the folder with the open(2) `flags` (O_CLOEXEC added). A link
// that stays inside works, one with an absolute target too (resolved once under the folder, and
// what it leads to opened beneath it again); one leading out, or dangling into the outside, is
// escapes_root. Any other failure is Fs on the path with the open's cause.
[[nodiscard]] Result<Fd> open_in(const RootDir& dir, const std::filesystem::path& path, int flags);

// The folder a path lies in, open beneath `dir` (O_RDONLY | O_DIRECTORY), and the path's last
// name, for the *at(2) calls that act on that entry itself rather than on what a link there leads
// to. A path without a last name (the folder itself, one ending in "..") is Internal
// "path has no file name: {}".
struct ParentAndName {
  Fd parent;
  std::string name;
};
[[nodiscard]] Result<ParentAndName> open_parent(const RootDir& dir,
                                                const std::filesystem::path& path);

// Where the tests change the project just before a path's folder is opened for a call on the
// entry itself (open_parent: a rename, a removal, a folder's creation, a write, an lstat): called
// with the path as given. Only the test program defines it; in the programs it is absent.
[[gnu::weak]] void before_open_parent(const std::filesystem::path& path);

// What a path leads to, following links that stay inside (stat); nothing when there is nothing
// there: no entry, a link dangling, looping or leading out, something on the way that is no folder.
[[nodiscard]] Result<std::optional<struct stat>> stat_in(const RootDir& dir,
                                                         const std::filesystem::path& path);

// The entry at the path itself, a link not followed (lstat); nothing when there is none.
[[nodiscard]] Result<std::optional<struct stat>> lstat_in(const RootDir& dir,
                                                          const std::filesystem::path& path);

// stat_in's answer as a yes or no: whether the path leads to anything (any failure is no).
bool exists_in(const RootDir& dir, const std::filesystem::path& path);
bool is_folder_in(const RootDir& dir, const std::filesystem::path& path);
bool is_file_in(const RootDir& dir, const std::filesystem::path& path);
// Whether there is an entry at the path itself, a link included, even one leading nowhere.
bool entry_exists_in(const RootDir& dir, const std::filesystem::path& path);

// Creates the folder (with 0777 less the umask); one that exists already is Fs EEXIST.
[[nodiscard]] Status create_folder(const RootDir& dir, const std::filesystem::path& path);
// Creates the folder and every missing one above it; those that exist (as folders, or links to
// folders inside) are used as they are.
[[nodiscard]] Status create_folders(const RootDir& dir, const std::filesystem::path& path);
// The refusal create_folders would meet before making anything (something on the way that is no
// folder, a link leading out), without making anything; a preview's check.
[[nodiscard]] Status can_create_folders(const RootDir& dir, const std::filesystem::path& path);

// Renames the entry `from` (a link moves as a link) to `to`, both beneath the folder. With
// `no_replace` an existing `to` fails with EEXIST instead of being replaced. The error is Fs on
// `from` with the cause, or escapes_root on the path that leads out.
enum class Replace { Yes, No };
[[nodiscard]] Status rename_in(const RootDir& dir, const std::filesystem::path& from,
                               const std::filesystem::path& to, Replace replace = Replace::Yes);

// Removes the entry at the path that is no folder (a link is removed, not what it leads to).
[[nodiscard]] Status remove_file_in(const RootDir& dir, const std::filesystem::path& path);
// Removes the empty folder at the path.
[[nodiscard]] Status remove_folder_in(const RootDir& dir, const std::filesystem::path& path);
// Removes the entry at the path and, for a folder, everything below it; links below are removed,
// never followed. It goes into the folder and up to 255 levels of folders below it; a folder
// deeper than that is Fs ELOOP, as a path resolution would be. A missing entry is Fs ENOENT.
[[nodiscard]] Status remove_tree_in(const RootDir& dir, const std::filesystem::path& path);
// Called with the path of each entry below a folder that a removal comes to, and its type
// (st_mode, a link not followed); an error stops the removal there with that error.
using EntrySeen = std::function<Status(const std::filesystem::path&, mode_t)>;

// What remove_tree_in would refuse before it got to the end, without removing anything: a folder
// below deeper than it goes, one it cannot open or list, an entry it may not remove (in a folder
// this process may not write, on a file system mounted read-only, immutable or append-only), a
// mount point. A plan's check, so that a removal does not stop part-way for any of these. `seen`
// hears of every entry below the path, a folder before what it holds, so that the plan knows
// what the removal would take.
[[nodiscard]] Status can_remove_tree_in(const RootDir& dir, const std::filesystem::path& path,
                                        const EntrySeen& seen = {});

// Called with the path of each entry a removal took away, as it goes.
using RemovedEntry = std::function<void(const std::filesystem::path&)>;

// Removes everything in the folder, as remove_tree_in removes what is below the path it is
// given, and leaves the folder itself empty. Paths are named below `folder.path()`. `removed`
// hears of each entry gone, so that a removal failing part-way can tell what it took. `seen`
// hears of each entry before it is taken, and may refuse it: the removal then stops there.
[[nodiscard]] Status empty_folder(const RootDir& folder, const RemovedEntry& removed = {},
                                  const EntrySeen& seen = {});

// What a listed entry is, a link taken as what it leads to.
enum class EntryKind { File, Folder, Other, Nothing };

// One entry of a folder listing.
struct FolderEntry {
  std::string name;
  // What the entry leads to: Nothing for a link that dangles or loops.
  EntryKind kind = EntryKind::Nothing;
  bool link = false;
  // Metadata of what it leads to (of the link's target for a link): see list_folder.
  std::optional<struct stat> st;
};

// Whether a listing reads every entry's metadata, only that of its folders, or only what the
// folder itself tells; a link's target is read in every case.
enum class Metadata { No, Folders, Yes };

// The entries of the folder at `path` beneath `dir` ("." and ".." left out), in the order the
// folder gives them; a link is followed only beneath `dir`, and an entry that is a link leading
// out of it is left out. An entry that vanished meanwhile is left out. `st` is there for links
// that lead somewhere, with Metadata::Folders for folders, and with Metadata::Yes for every other
// entry.
[[nodiscard]] Result<std::vector<FolderEntry>> list_folder(const RootDir& dir,
                                                           const std::filesystem::path& path,
                                                           Metadata metadata = Metadata::No);

// list_folder's listing, and the listed folder held open beneath `dir`, named `path` as given,
// for reaching the listed entries by their names (see read_entry) rather than by their paths.
struct HeldListing {
  RootDir folder;
  std::vector<FolderEntry> entries;
};
[[nodiscard]] Result<HeldListing> list_held_folder(const RootDir& dir,
                                                   const std::filesystem::path& path,
                                                   Metadata metadata = Metadata::No);

}  // namespace corvane::store
