#include "index/rebuild.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/time.h"
#include "index/file_kinds.h"
#include "index/indexer.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::indexer {
namespace {

constexpr std::string_view kTarget = "corvane::index";

// Tables holding rows derived from files, cleared in this order; the task rows take their
// assignees, checklist items, comments and full-text entries with them.
constexpr std::string_view kClearStatements[] = {
    "DELETE FROM task_tags", "DELETE FROM dependencies", "DELETE FROM tasks",
    "DELETE FROM docs",      "DELETE FROM sprints",      "DELETE FROM milestones",
    "DELETE FROM epics",     "DELETE FROM tags",         "DELETE FROM files_meta",
    "DELETE FROM wikilinks",
};

void warn(std::string message, const std::filesystem::path& path, const std::string& error) {
  if (!diag::enabled(kTarget, diag::Level::Warn)) return;
  diag::warn(kTarget, std::move(message), {{"path", path_text(path)}, {"error", error}});
}

class Rebuilder {
 public:
  Rebuilder(sqlite::Connection& conn, std::string_view project_name, std::string_view now)
      : conn_(conn), project_name_(project_name), now_(now) {}

  // Indexes one file; true when its rows were written.
  template <class File>
  Result<bool> file(const std::filesystem::path& path, const detail::FileKind<File>& kind) {
    auto bytes = store::read_bytes(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string hash = content_hash(*bytes);
    const auto size = static_cast<std::int64_t>(bytes->size());
    auto parsed = kind.parse(detail::text_of(*bytes, storage_), path);
    if (!parsed) {
      const std::string message = parse_error_message(parsed.error());
      warn(fmt::format("{} parse failed; recording in files_meta", kind.kind), path,
           parsed.error().to_string());
      if (auto s = upsert_files_meta(conn_, path, kind.kind, size, hash, false, message, now_);
          !s) {
        return std::unexpected(std::move(s.error()));
      }
      return false;
    }

    // A file whose rows break a constraint must not make the whole index unrebuildable: its rows
    // are undone and it is recorded as a file that could not be indexed.
    auto savepoint = sqlite::Savepoint::begin(conn_);
    if (!savepoint) return std::unexpected(std::move(savepoint.error()));
    auto written = kind.write(conn_, project_name_, path, *parsed, size, hash, now_);
    if (written) {
      if (auto s = savepoint->release(); !s) return std::unexpected(std::move(s.error()));
      return true;
    }
    if (written.error().kind() != OpError::Kind::Index ||
        !sqlite::is_constraint(conn_.last_error_code())) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto s = savepoint->rollback(); !s) return std::unexpected(std::move(s.error()));
    const std::string message = parse_error_message(written.error());
    warn(fmt::format("{} rows failed; recording in files_meta", kind.kind), path, message);
    if (auto s = upsert_files_meta(conn_, path, kind.kind, size, hash, false, message, now_); !s) {
      return std::unexpected(std::move(s.error()));
    }
    return false;
  }

 private:
  sqlite::Connection& conn_;
  std::string_view project_name_;
  std::string_view now_;
  std::string storage_;
};

template <class File>
Status index_all(Rebuilder& rebuilder, const std::vector<std::filesystem::path>& files,
                 const detail::FileKind<File>& kind, std::uint32_t* count) {
  for (const auto& path : files) {
    auto written = rebuilder.file(path, kind);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written && count != nullptr) ++*count;
  }
  return {};
}

}  // namespace

Result<RebuildCounts> rebuild_all(const index::IndexHandle& handle, const Project& project) {
  const std::string now = now_text();
  const std::string project_name = project.file.name;
  const auto tasks = store::walk_markdown_files(project.root / "tasks");
  const auto docs = store::walk_markdown_files(project.root / "docs");
  const auto sprints = store::walk_markdown_files(project.root / "sprints");
  const auto milestones = store::walk_markdown_files(project.root / "milestones");
  const auto epics = store::walk_markdown_files(project.root / "epics");

  auto lock = handle.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  // Rolls back on every early return below, and when an exception unwinds through here.
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (std::string_view sql : kClearStatements) {
    if (auto s = conn.execute(sql); !s) return std::unexpected(std::move(s.error()));
  }

  RebuildCounts counts;
  Rebuilder rebuilder(conn, project_name, now);
  if (auto s = index_all(rebuilder, tasks, detail::kTaskKind, &counts.tasks_indexed); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = index_all(rebuilder, docs, detail::kDocKind, &counts.docs_indexed); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = index_all(rebuilder, sprints, detail::kSprintKind, nullptr); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = index_all(rebuilder, milestones, detail::kMilestoneKind, nullptr); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = index_all(rebuilder, epics, detail::kEpicKind, nullptr); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = tx->commit(); !s) return std::unexpected(std::move(s.error()));
  return counts;
}

}  // namespace corvane::indexer
