#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/root_dir.h"

namespace corvane::store {

// Fs on `path` with "path contains a NUL character" when its text holds U+0000: the system calls
// would stop at that character while checks, outputs and records use the whole text.
[[nodiscard]] Status refuse_nul(const std::filesystem::path& path);

// The normalized absolute path of `candidate` (relative to `root`, or absolute), provided it lies
// under the canonical root both lexically and once the links of its deepest existing ancestor
// are resolved. No link is trusted, the layout folders (tasks, docs, .corvane ...) included: a
// link inside the project that stays inside it works, one leading out is refused. A refusal is
// Fs on the candidate with "path escapes project root"; a candidate holding U+0000 is refused as
// refuse_nul says before any file-system call.
[[nodiscard]] Result<std::filesystem::path> resolve_under_root(
    const std::filesystem::path& root, const std::filesystem::path& candidate);

// What resolve_under_root checks, answering instead the path the candidate leads to with the
// links of its existing part resolved (a link's target read once), relative to the root, so that
// the file can be opened beneath the root without following any link again.
[[nodiscard]] Result<std::filesystem::path> resolve_links_under_root(
    const std::filesystem::path& root, const std::filesystem::path& candidate);

// The refusal of a path that leads out of the project: Fs on `path` with "path escapes project
// root".
[[nodiscard]] OpError escapes_root(const std::filesystem::path& path);
// Whether the error is that refusal, on whatever path.
bool is_escape(const OpError& err);

// The text of `path` relative to `root` when it lies below the root name by name as written, no
// link resolved (the root itself gives "."); the text of `path` itself otherwise, so that a path
// outside, or one that reaches the root in another spelling, is still taken whole. Text rather
// than a path, since every read of a project file asks it and opens what it gives as it is.
[[nodiscard]] std::string relative_to_root(const std::filesystem::path& root,
                                           const std::filesystem::path& path);

// The path of a document given relative to `docs/`, resolved under `<root>/docs` so that it
// never leaves that folder; no link below `docs/` is trusted, and `docs/` itself must lead to a
// folder inside the project. Refusals name `<root>/docs/<rel>`; a NUL in `rel` is refused first.
[[nodiscard]] Result<std::filesystem::path> doc_file_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& rel);

// The listings and walks of folders beneath a project folder (see RootDir): `folder` is a path
// beneath `dir`, every folder is opened beneath it and a link is followed only where it stays
// inside. The listed paths are `folder`'s own spelling joined with the names below it.

// The entries of one folder whose extension is exactly "md", sorted component by component;
// entries that lead to a FIFO, a socket or a device, and links leading out, are left out.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_markdown_files(
    const RootDir& dir, const std::filesystem::path& folder);
// The Markdown files directly in the layout folder `<dir>/<folder>`: a folder leading outside
// the project lists nothing (one warning event names it). Readers of project files list with
// this, so that a link a cloned repository carries never brings an outside file's contents in.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_layout_files(
    const RootDir& dir, std::string_view folder);
// list_layout_files, with an empty list when the folder is missing.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_layout_files_if_present(
    const RootDir& dir, std::string_view folder);
// The list_layout_files of epics/, sprints/ and milestones/; an empty list when the folder is
// missing.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_epic_files(const RootDir& dir);
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_sprint_files(const RootDir& dir);
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_milestone_files(const RootDir& dir);

// Every Markdown regular file below `folder`, sorted; skips dot-names, dot-folders, links,
// entries that are not regular files and unreadable folders, and never fails. Each folder below
// is opened from the one above it without following a link, so that one swapped for a link
// meanwhile is not entered.
std::vector<std::filesystem::path> walk_markdown_files(const RootDir& dir,
                                                       const std::filesystem::path& folder);
// The files walk_markdown_files lists, in the order the folders give them.
void visit_markdown_files(const RootDir& dir, const std::filesystem::path& folder,
                          const std::function<void(const std::filesystem::path&)>& visit);
// walk_markdown_files of the layout folder `<dir>/<folder>`; a folder that leads outside the
// project is not walked, and one warning event names it.
std::vector<std::filesystem::path> walk_layout_folder(const RootDir& dir, std::string_view folder);
// The files walk_layout_folder lists, in the order the folders give them.
void visit_layout_folder(const RootDir& dir, std::string_view folder,
                         const std::function<void(const std::filesystem::path&)>& visit);
// Whether walk_layout_folder would list any file; the walk ends at the first it finds.
bool layout_folder_has_markdown(const RootDir& dir, std::string_view folder);

}  // namespace corvane::store
