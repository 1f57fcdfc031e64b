#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "index/index_db.h"
#include "project/project.h"

namespace corvane::bench {

// The shape of a generated project. The defaults are the size the index benchmarks are judged
// on; the same options always give the same bytes.
struct ProjectShape {
  std::size_t tasks = 10'000;
  std::size_t docs = 2'000;
  std::size_t epics = 20;
  std::size_t sprints = 20;
  std::size_t milestones = 10;
  std::uint64_t seed = 1;
};

// The planning shape, apart from the one the rebuild figure is judged on: 10,000 tasks spread
// over 100 epics and 50 sprints, no documents.
ProjectShape planning_shape();

// Stores `rows` audit rows straight into the index of a generated project, oldest first, as the
// runner would have recorded them: mostly "task.update" rows whose undo record holds an earlier
// text of the task (another status, priority, title or sprint), and task creates, epic updates
// and comment adds. The same arguments always give the same rows. Aborts on a failure.
void insert_audit_rows(const index::IndexHandle& index, const Project& project,
                       const ProjectShape& shape, std::size_t rows);

// Writes a project into `root` (created as needed): project.json, task files with tags,
// assignees, dependencies, checklists, extra keys and wikilinks in their bodies, documents in
// nested folders (some with task-style front matter), and epic, sprint and milestone files that
// the tasks name. Returns the project as loaded. Aborts the process on a write failure.
Project generate_project(const std::filesystem::path& root, const ProjectShape& shape = {});

// The contents of the attachment benchmarks: 1 MiB of patterned bytes, and their base64 text.
inline constexpr std::size_t kAttachmentBytes = 1024 * 1024;
std::string attachment_content_base64();
// Removes the file that an attachment add stored, as its output names it; the benchmarks need no
// stored copy, and the scratch folder stays small.
void remove_stored_attachment(const std::filesystem::path& root, const json::Value& output);

// A fresh directory under the system's temporary folder, removed with its content on release.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::bench
