#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "index/indexer.h"
#include "index/sqlite.h"
#include "parser/doc_file.h"
#include "parser/planning_file.h"
#include "parser/task_records.h"

// What the per-file reindex and the full rebuild need to know about each kind of indexed file.
namespace corvane::index::detail {

template <class File>
struct FileKind {
  // The `files_meta` kind, also the first word of the rebuild's warnings.
  std::string_view kind;
  // Removes the entity row of a path whose file no longer parses.
  std::string_view delete_by_path;
  Result<File> (*parse)(std::string_view text, const std::filesystem::path& path);
  Status (*write)(sqlite::Connection& conn, std::string_view project_name,
                  const std::filesystem::path& path, const File& parsed, const FileStamp& file,
                  std::string_view hash, std::string_view now);
};

extern const FileKind<TaskFile> kTaskKind;
extern const FileKind<DocFile> kDocKind;
extern const FileKind<SprintFile> kSprintKind;
extern const FileKind<MilestoneFile> kMilestoneKind;
extern const FileKind<EpicFile> kEpicKind;

// A file as it was read for indexing: its bytes, and what its bookkeeping row keeps of it.
struct FileRead {
  std::string bytes;
  FileStamp stamp;
};

// Reads the file at `path` beneath the project folder `root` as store::read_bytes does, with the
// same errors (a folder, anything but a regular file, a path or link leading out of the project).
// `folder`, when given, is the folder the file lies in, opened beneath `root` once for every file
// read from it: the file is opened from there, and only a link that leads above that folder is
// resolved from `root` again.
[[nodiscard]] Result<FileRead> read_file(const store::RootDir& root, const store::RootDir* folder,
                                         const std::filesystem::path& path);

// The bytes as text: the bytes themselves when they are valid UTF-8, else a copy in `storage`
// with every invalid sequence replaced by U+FFFD.
std::string_view text_of(const std::string& bytes, std::string& storage);

}  // namespace corvane::index::detail
