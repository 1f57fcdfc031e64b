#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "common/uuid.h"
#include "parser/entity_id.h"
#include "store/root_dir.h"

namespace corvane {

// One comment on one task.
struct Comment {
  Uuid id;
  EntityId task_id;
  std::string author;
  std::string body;
  Instant created_at;
  std::optional<Instant> updated_at;

  // The comment as a dynamic value (members sorted by key).
  json::Value to_value() const { return record::to_value(*this); }

  template <class V>
  static void describe(V& v) {
    v.record("Comment");
    v.field("id", &Comment::id);
    v.field("task_id", &Comment::task_id);
    v.field("author", &Comment::author);
    v.field("body", &Comment::body);
    v.field("created_at", &Comment::created_at);
    v.field("updated_at", &Comment::updated_at, record::SkipIfNone{});
  }

  friend bool operator==(const Comment&, const Comment&) = default;
};

namespace comments {

// <root>/.corvane/comments/<task_id>.jsonl; the id is expected to be checked already.
std::filesystem::path comments_file_path(const std::filesystem::path& root, const EntityId& task_id);

// The readers and the writer reach the file beneath the project's root: a comments file or
// folder that is, or meanwhile becomes, a link leading out of the project is refused with
// "path escapes project root", naming the file.

// The task's comments in file order; no file means no comments.
[[nodiscard]] Result<std::vector<Comment>> load_comments(const store::RootDir& root,
                                                         const EntityId& task_id);

// The comments that the bytes of a comments file hold, as `load_comments` reads them (`path`, the
// file's, is named in errors).
[[nodiscard]] Result<std::vector<Comment>> parse_comments(const std::filesystem::path& path,
                                                          std::string_view bytes);

// The file's bytes, or nothing when there is no file.
[[nodiscard]] Result<std::optional<std::string>> read_comments_file(const store::RootDir& root,
                                                                    const EntityId& task_id);

// Replaces the task's comments file with exactly this list; returns the file's path.
[[nodiscard]] Result<std::filesystem::path> save_comments(const store::RootDir& root,
                                                          const EntityId& task_id,
                                                          const std::vector<Comment>& list);

}  // namespace comments
}  // namespace corvane
