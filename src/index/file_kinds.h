#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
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
                  const std::filesystem::path& path, const File& file, std::int64_t size,
                  std::string_view hash, std::string_view now);
};

extern const FileKind<TaskFile> kTaskKind;
extern const FileKind<DocFile> kDocKind;
extern const FileKind<SprintFile> kSprintKind;
extern const FileKind<MilestoneFile> kMilestoneKind;
extern const FileKind<EpicFile> kEpicKind;

// The bytes as text: the bytes themselves when they are valid UTF-8, else a copy in `storage`
// with every invalid sequence replaced by U+FFFD.
std::string_view text_of(const std::string& bytes, std::string& storage);

}  // namespace corvane::index::detail
