#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "parser/task_records.h"
#include "store/root_dir.h"

namespace corvane {

// One document: its title, its body byte for byte, and its front matter when that reads as a
// task's front matter.
struct DocFile {
  std::optional<std::string> title;
  std::string body;
  std::optional<TaskMetadata> metadata;

  template <class V>
  static void describe(V& v) {
    v.record("DocFile", "One doc file: optional typed frontmatter plus opaque body bytes.");
    v.field("title", &DocFile::title);
    v.field("body", &DocFile::body);
    v.field("metadata", &DocFile::metadata);
  }

  friend bool operator==(const DocFile&, const DocFile&) = default;
};

}  // namespace corvane

namespace corvane::parser {

// Reads and parses the document at `path` beneath the project folder `root`.
[[nodiscard]] Result<DocFile> read_docfile(const store::RootDir& root,
                                           const std::filesystem::path& path);

// Reads the text of a document; a text without front matter is a document too.
[[nodiscard]] Result<DocFile> parse_docfile(std::string_view text,
                                            const std::filesystem::path& path);

// The text of the first level-one heading ("# Title") of a body, if any.
std::optional<std::string> title_from_body(std::string_view body);

}  // namespace corvane::parser
