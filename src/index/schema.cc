#include "index/schema.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/joined.h"
#include "common/time.h"
#include "index/full_text.h"
#include "index/status_history.h"

namespace corvane::index::schema {
namespace {

constexpr std::string_view kSchemaVersionTable = R"sql(CREATE TABLE IF NOT EXISTS schema_version (
    version       INTEGER PRIMARY KEY,
    applied_at    TEXT NOT NULL
))sql";

constexpr std::string_view kMigration1Tables =
    R"sql(-- Base schema: tasks, documents, tags, dependencies, file bookkeeping, full-text index.
CREATE TABLE IF NOT EXISTS schema_version (
    version       INTEGER PRIMARY KEY,
    applied_at    TEXT NOT NULL
);

CREATE TABLE tasks (
    id            TEXT PRIMARY KEY,
    path          TEXT NOT NULL UNIQUE,
    project       TEXT NOT NULL,
    title         TEXT NOT NULL,
    body          TEXT NOT NULL,
    status        TEXT NOT NULL CHECK (status IN ('todo','in-progress','done','blocked')),
    priority      TEXT NOT NULL CHECK (priority IN ('low','medium','high','critical')),
    due           TEXT,
    assigned_to   TEXT,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL,
    content_hash  TEXT NOT NULL
);

CREATE TABLE docs (
    path          TEXT PRIMARY KEY,
    project       TEXT NOT NULL,
    title         TEXT,
    body          TEXT NOT NULL,
    created_at    TEXT,
    updated_at    TEXT NOT NULL,
    content_hash  TEXT NOT NULL
);

CREATE TABLE tags (
    name          TEXT PRIMARY KEY
);

CREATE TABLE task_tags (
    task_id       TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    tag           TEXT NOT NULL REFERENCES tags(name) ON DELETE CASCADE,
    PRIMARY KEY (task_id, tag)
);

CREATE TABLE dependencies (
    task_id       TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    depends_on    TEXT NOT NULL,
    PRIMARY KEY (task_id, depends_on)
);

CREATE TABLE files_meta (
    path            TEXT PRIMARY KEY,
    kind            TEXT NOT NULL CHECK (kind IN ('task','doc','asset')),
    mtime_ns        INTEGER NOT NULL,
    size_bytes      INTEGER NOT NULL,
    content_hash    TEXT NOT NULL,
    parsed_ok       INTEGER NOT NULL DEFAULT 1,
    parse_error     TEXT,
    last_indexed_at TEXT NOT NULL
);

CREATE VIRTUAL TABLE tasks_fts USING fts5(
    title,
    body,
    content='tasks',
    content_rowid='rowid',
    tokenize=')sql";

constexpr std::string_view kMigration1TablesTail = R"sql('
);

)sql";

// The triggers keeping the full-text table in step with `tasks`. The full rebuild drops them and
// creates them again from these same texts.
constexpr std::string_view kTasksInsertTrigger =
    R"sql(CREATE TRIGGER tasks_ai AFTER INSERT ON tasks BEGIN
    INSERT INTO tasks_fts(rowid, title, body) VALUES (new.rowid, new.title, new.body);
END)sql";

constexpr std::string_view kTasksDeleteTrigger =
    R"sql(CREATE TRIGGER tasks_ad AFTER DELETE ON tasks BEGIN
    INSERT INTO tasks_fts(tasks_fts, rowid, title, body)
        VALUES ('delete', old.rowid, old.title, old.body);
END)sql";

constexpr std::string_view kTasksUpdateTrigger =
    R"sql(CREATE TRIGGER tasks_au AFTER UPDATE OF title, body ON tasks BEGIN
    INSERT INTO tasks_fts(tasks_fts, rowid, title, body)
        VALUES ('delete', old.rowid, old.title, old.body);
    INSERT INTO tasks_fts(rowid, title, body) VALUES (new.rowid, new.title, new.body);
END)sql";

constexpr std::string_view kStatementGap = ";\n\n";
constexpr std::string_view kStatementEnd = ";\n";

constexpr std::string_view kMigration1Indexes =
    R"sql(CREATE INDEX idx_tasks_status ON tasks(status);
CREATE INDEX idx_tasks_priority ON tasks(priority);
CREATE INDEX idx_tasks_due ON tasks(due) WHERE due IS NOT NULL;
CREATE INDEX idx_tasks_project ON tasks(project);
CREATE INDEX idx_tasks_updated_at ON tasks(updated_at);
CREATE INDEX idx_docs_project ON docs(project);
CREATE INDEX idx_docs_updated_at ON docs(updated_at);
CREATE INDEX idx_task_tags_tag ON task_tags(tag);
CREATE INDEX idx_dependencies_depends_on ON dependencies(depends_on);
CREATE INDEX idx_files_meta_kind ON files_meta(kind);
)sql";

constexpr std::string_view kMigration1 =
    Joined<kMigration1Tables, kFullTextTokenizer, kMigration1TablesTail, kTasksInsertTrigger,
           kStatementGap, kTasksDeleteTrigger, kStatementGap, kTasksUpdateTrigger, kStatementGap,
           kMigration1Indexes>::text;

constexpr std::string_view kMigration2 =
    R"sql(-- Audit log and idempotency keys; never cleared by a rebuild.
CREATE TABLE audit_log (
    id            TEXT PRIMARY KEY,
    op_name       TEXT NOT NULL,
    actor         TEXT NOT NULL,
    params_hash   TEXT NOT NULL,
    timestamp     TEXT NOT NULL,
    files_changed TEXT NOT NULL,
    undo_data     BLOB
);

CREATE TABLE idempotency_keys (
    key           TEXT PRIMARY KEY,
    op_name       TEXT NOT NULL,
    result_hash   TEXT NOT NULL,
    result_blob   BLOB,
    timestamp     TEXT NOT NULL
);

CREATE INDEX idx_audit_log_timestamp ON audit_log(timestamp);
CREATE INDEX idx_audit_log_actor ON audit_log(actor);
CREATE INDEX idx_audit_log_op_name ON audit_log(op_name);
)sql";

constexpr std::string_view kMigration3 = R"sql(-- Manual sort key of tasks.
ALTER TABLE tasks ADD COLUMN order_key TEXT;
CREATE INDEX IF NOT EXISTS tasks_order_key_idx ON tasks(order_key);
)sql";

constexpr std::string_view kMigration4 = R"sql(-- Custom fields of tasks as one JSON object.
ALTER TABLE tasks ADD COLUMN extra_json TEXT;
)sql";

constexpr std::string_view kMigration5 = R"sql(-- Wikilinks from task bodies.
CREATE TABLE IF NOT EXISTS wikilinks (
    src_id        TEXT NOT NULL,
    target_id     TEXT NOT NULL,
    PRIMARY KEY (src_id, target_id)
);
CREATE INDEX IF NOT EXISTS wikilinks_target_idx ON wikilinks(target_id);
)sql";

constexpr std::string_view kMigration6 = R"sql(-- Task fields, assignees, checklists and comments.
ALTER TABLE tasks ADD COLUMN description TEXT;
ALTER TABLE tasks ADD COLUMN parent_id TEXT;
ALTER TABLE tasks ADD COLUMN story_points INTEGER;
ALTER TABLE tasks ADD COLUMN start_date TEXT;
ALTER TABLE tasks ADD COLUMN estimated_completion TEXT;
ALTER TABLE tasks ADD COLUMN completed_at TEXT;
CREATE INDEX IF NOT EXISTS tasks_parent_id_idx ON tasks(parent_id);
CREATE INDEX IF NOT EXISTS tasks_completed_at_idx ON tasks(completed_at);

CREATE TABLE IF NOT EXISTS task_assignees (
    task_id       TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    assignee      TEXT NOT NULL,
    PRIMARY KEY (task_id, assignee)
);
CREATE INDEX IF NOT EXISTS task_assignees_assignee_idx ON task_assignees(assignee);

CREATE TABLE IF NOT EXISTS task_checklist (
    item_id       TEXT PRIMARY KEY,
    task_id       TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    text          TEXT NOT NULL,
    done          INTEGER NOT NULL DEFAULT 0,
    completed_at  TEXT,
    position      INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS task_checklist_task_id_idx ON task_checklist(task_id);

CREATE TABLE IF NOT EXISTS comments (
    id            TEXT PRIMARY KEY,
    task_id       TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    author        TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    body          TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS comments_task_id_idx ON comments(task_id);
CREATE INDEX IF NOT EXISTS comments_created_at_idx ON comments(created_at);
)sql";

constexpr std::string_view kMigration7 = R"sql(-- Sprints, and the sprint a task belongs to.
ALTER TABLE tasks ADD COLUMN sprint TEXT;
CREATE INDEX IF NOT EXISTS idx_tasks_sprint ON tasks(sprint);

-- files_meta has no dependent tables, so its CHECK is widened by copying it into a new table.
CREATE TABLE files_meta_new (
    path            TEXT PRIMARY KEY,
    kind            TEXT NOT NULL CHECK (kind IN ('task','doc','sprint','asset')),
    mtime_ns        INTEGER NOT NULL,
    size_bytes      INTEGER NOT NULL,
    content_hash    TEXT NOT NULL,
    parsed_ok       INTEGER NOT NULL DEFAULT 1,
    parse_error     TEXT,
    last_indexed_at TEXT NOT NULL
);
INSERT INTO files_meta_new (path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, parse_error, last_indexed_at)
    SELECT path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, parse_error, last_indexed_at FROM files_meta;
DROP TABLE files_meta;
ALTER TABLE files_meta_new RENAME TO files_meta;
CREATE INDEX idx_files_meta_kind ON files_meta(kind);

CREATE TABLE IF NOT EXISTS sprints (
    id            TEXT PRIMARY KEY,
    path          TEXT NOT NULL UNIQUE,
    name          TEXT NOT NULL,
    start_date    TEXT NOT NULL,
    end_date      TEXT NOT NULL,
    status        TEXT,
    created_at    TEXT,
    updated_at    TEXT,
    content_hash  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sprints_dates ON sprints(start_date, end_date);
)sql";

constexpr std::string_view kMigration8 = R"sql(-- Milestones.

-- files_meta has no dependent tables, so its CHECK is widened by copying it into a new table.
CREATE TABLE files_meta_new (
    path            TEXT PRIMARY KEY,
    kind            TEXT NOT NULL CHECK (kind IN ('task','doc','sprint','milestone','asset')),
    mtime_ns        INTEGER NOT NULL,
    size_bytes      INTEGER NOT NULL,
    content_hash    TEXT NOT NULL,
    parsed_ok       INTEGER NOT NULL DEFAULT 1,
    parse_error     TEXT,
    last_indexed_at TEXT NOT NULL
);
INSERT INTO files_meta_new (path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, parse_error, last_indexed_at)
    SELECT path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, parse_error, last_indexed_at FROM files_meta;
DROP TABLE files_meta;
ALTER TABLE files_meta_new RENAME TO files_meta;
CREATE INDEX idx_files_meta_kind ON files_meta(kind);

CREATE TABLE IF NOT EXISTS milestones (
    id            TEXT PRIMARY KEY,
    path          TEXT NOT NULL UNIQUE,
    name          TEXT NOT NULL,
    date          TEXT NOT NULL,
    parent_id     TEXT,
    project       TEXT,
    status        TEXT,
    created_at    TEXT,
    updated_at    TEXT,
    content_hash  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_milestones_date ON milestones(date);
CREATE INDEX IF NOT EXISTS idx_milestones_parent ON milestones(parent_id);
)sql";

constexpr std::string_view kMigration9 = R"sql(-- Epics, and the epic a task belongs to.
ALTER TABLE tasks ADD COLUMN epic TEXT;
CREATE INDEX IF NOT EXISTS idx_tasks_epic ON tasks(epic);

-- files_meta has no dependent tables, so its CHECK is widened by copying it into a new table.
CREATE TABLE files_meta_new (
    path            TEXT PRIMARY KEY,
    kind            TEXT NOT NULL CHECK (kind IN ('task','doc','sprint','milestone','epic','asset')),
    mtime_ns        INTEGER NOT NULL,
    size_bytes      INTEGER NOT NULL,
    content_hash    TEXT NOT NULL,
    parsed_ok       INTEGER NOT NULL DEFAULT 1,
    parse_error     TEXT,
    last_indexed_at TEXT NOT NULL
);
INSERT INTO files_meta_new (path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, parse_error, last_indexed_at)
    SELECT path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, parse_error, last_indexed_at FROM files_meta;
DROP TABLE files_meta;
ALTER TABLE files_meta_new RENAME TO files_meta;
CREATE INDEX idx_files_meta_kind ON files_meta(kind);

CREATE TABLE IF NOT EXISTS epics (
    id            TEXT PRIMARY KEY,
    path          TEXT NOT NULL UNIQUE,
    name          TEXT NOT NULL,
    status        TEXT,
    color         TEXT,
    created_at    TEXT,
    updated_at    TEXT,
    content_hash  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_epics_name ON epics(name);
)sql";

constexpr std::string_view kMigration10 = R"sql(-- Short codes of epics.
ALTER TABLE epics ADD COLUMN code TEXT;
CREATE INDEX IF NOT EXISTS idx_epics_code ON epics(code);
)sql";

// Statuses became configurable per project. Rebuilding `tasks` to drop the CHECK would, with
// foreign keys on, empty its five cascading child tables, so the stored definition is edited in
// place instead; RESET makes this connection load the new definition.
constexpr std::string_view kMigration11 = R"sql(-- Free task statuses.
PRAGMA writable_schema = ON;
UPDATE sqlite_master
   SET sql = replace(sql, 'CHECK (status IN (''todo'',''in-progress'',''done'',''blocked''))', '')
 WHERE type = 'table' AND name = 'tasks';
PRAGMA writable_schema = RESET;
)sql";

// A task file copied under another id carries its checklist items' ids along: item ids are
// unique within one task only. The primary key's index also serves lookups by task.
constexpr std::string_view kMigration12 = R"sql(-- Checklist items keyed by task.
CREATE TABLE task_checklist_new (
    item_id       TEXT NOT NULL,
    task_id       TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    text          TEXT NOT NULL,
    done          INTEGER NOT NULL DEFAULT 0,
    completed_at  TEXT,
    position      INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (task_id, item_id)
);
INSERT INTO task_checklist_new (item_id, task_id, text, done, completed_at, position)
    SELECT item_id, task_id, text, done, completed_at, position FROM task_checklist;
DROP TABLE task_checklist;
ALTER TABLE task_checklist_new RENAME TO task_checklist;
)sql";

// Every audit entry under each path that its changed files name, in the order the log is read
// (newest first), so that the entries of one file are found without reading the whole log. The
// trigger fills it in the statement that stores an entry, whichever program stores it; the rows
// already logged are added here. A stored list that is not a JSON array of strings reads as empty
// and names no file; the type is asked only of valid JSON, which alone it accepts. Like the log,
// this table is never cleared by a rebuild.
constexpr std::string_view kAuditLogFilesTrigger =
    R"sql(CREATE TRIGGER audit_log_files_ai AFTER INSERT ON audit_log BEGIN
    INSERT INTO audit_log_files (path, timestamp, audit_id)
        SELECT DISTINCT value, new.timestamp, new.id FROM json_each(
            CASE WHEN json_valid(new.files_changed) THEN
                CASE WHEN json_type(new.files_changed) = 'array' AND NOT EXISTS (
                    SELECT 1 FROM json_each(new.files_changed) WHERE type <> 'text')
                THEN new.files_changed END
            END);
END)sql";

constexpr std::string_view kMigration13Head = R"sql(-- Audit entries by changed file.
CREATE TABLE audit_log_files (
    path          TEXT NOT NULL,
    timestamp     TEXT NOT NULL,
    audit_id      TEXT NOT NULL,
    PRIMARY KEY (path, timestamp, audit_id)
) WITHOUT ROWID;

)sql";

// The rows the trigger above would have added for every entry already logged, in one statement.
constexpr std::string_view kFileAuditEntries = R"sql(INSERT INTO audit_log_files (path, timestamp, audit_id)
    SELECT DISTINCT f.value, a.timestamp, a.id FROM audit_log a, json_each(
        CASE WHEN json_valid(a.files_changed) THEN
            CASE WHEN json_type(a.files_changed) = 'array' AND NOT EXISTS (
                SELECT 1 FROM json_each(a.files_changed) WHERE type <> 'text')
            THEN a.files_changed END
        END) f)sql";

constexpr std::string_view kMigration13 =
    Joined<kMigration13Head, kAuditLogFilesTrigger, kStatementGap, kFileAuditEntries,
           kStatementEnd>::text;

// A write to the full-text table leaves its terms in a new small segment. By default each write
// also merges a share of the existing segments, so a run of single updates pays, a little at a
// time, for merges of the whole index. Only the full rebuild merges now, into one segment; in
// between, the table's crisis merge still joins a level's segments once 16 of them gather, which
// keeps their number bounded and the merges mostly small.
constexpr std::string_view kMigration14 = R"sql(-- Full-text merges left to the rebuild.
INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('automerge', 0);
)sql";

// A filter-only task list reads its tasks newest first (the update time, then the row id) and
// stops at its limit. These indexes give the tasks of one status, one priority, both, one tag or
// one assignee in that order, so a list driven by any of them reads about as many entries as it
// keeps instead of every task. The tag and assignee rows carry their task's update time and row
// id for it; the indexer writes them with the task's row, which every change of a task writes
// anew.
constexpr std::string_view kTaskTagsOrderTrigger =
    R"sql(CREATE TRIGGER task_tags_order AFTER INSERT ON task_tags
WHEN NEW.updated_at IS NULL OR NEW.task_row IS NULL BEGIN
    UPDATE task_tags SET (updated_at, task_row) =
        (SELECT t.updated_at, t.rowid FROM tasks t WHERE t.id = NEW.task_id)
    WHERE rowid = NEW.rowid;
END)sql";

constexpr std::string_view kTaskAssigneesOrderTrigger =
    R"sql(CREATE TRIGGER task_assignees_order AFTER INSERT ON task_assignees
WHEN NEW.updated_at IS NULL OR NEW.task_row IS NULL BEGIN
    UPDATE task_assignees SET (updated_at, task_row) =
        (SELECT t.updated_at, t.rowid FROM tasks t WHERE t.id = NEW.task_id)
    WHERE rowid = NEW.rowid;
END)sql";

constexpr std::string_view kMigration15Head = R"sql(-- Filters read in result order.
ALTER TABLE task_tags ADD COLUMN updated_at TEXT;
ALTER TABLE task_tags ADD COLUMN task_row INTEGER;
UPDATE task_tags SET (updated_at, task_row) =
    (SELECT t.updated_at, t.rowid FROM tasks t WHERE t.id = task_tags.task_id);
DROP INDEX IF EXISTS idx_task_tags_tag;
CREATE INDEX idx_task_tags_tag ON task_tags(tag, updated_at, task_row);

ALTER TABLE task_assignees ADD COLUMN updated_at TEXT;
ALTER TABLE task_assignees ADD COLUMN task_row INTEGER;
UPDATE task_assignees SET (updated_at, task_row) =
    (SELECT t.updated_at, t.rowid FROM tasks t WHERE t.id = task_assignees.task_id);
DROP INDEX IF EXISTS task_assignees_assignee_idx;
CREATE INDEX task_assignees_assignee_idx ON task_assignees(assignee, updated_at, task_row);

DROP INDEX IF EXISTS idx_tasks_status;
CREATE INDEX idx_tasks_status ON tasks(status, updated_at);
DROP INDEX IF EXISTS idx_tasks_priority;
CREATE INDEX idx_tasks_priority ON tasks(priority, updated_at);
CREATE INDEX idx_tasks_status_priority ON tasks(status, priority, updated_at);

-- A program from before this change writes the tag and assignee rows without the task's order;
-- they take it from the task, written just before them.
)sql";

constexpr std::string_view kMigration15 =
    Joined<kMigration15Head, kTaskTagsOrderTrigger, kStatementEnd, kTaskAssigneesOrderTrigger,
           kStatementEnd>::text;

// Two uses of the audit log read it by more than its time. The time a task has spent in its
// status comes from the status each entry's prior version of the task had: every row of
// `audit_log_files` keeps it in `prior_status` (the status as text; 1 for a "task.create" entry;
// 0 for an entry that has none, an update whose undo record does not read as a task among them;
// NULL where no program has recorded it), and the newest row of each file keeps in
// `status_summary` what its newest 1000 entries say about the status (index/status_history.h).
// Step 17 fills both in for the entries already logged. A listing
// filtered by actor or by operation takes its page from an index in the log's order instead of
// sorting every matching entry; the new indexes replace the narrower ones, which every entry
// would otherwise have to be written to as well.
constexpr std::string_view kMigration16 = R"sql(-- Audit entries by status, actor and operation.
ALTER TABLE audit_log_files ADD COLUMN prior_status;
ALTER TABLE audit_log_files ADD COLUMN status_summary TEXT;
DROP INDEX IF EXISTS idx_audit_log_actor;
CREATE INDEX idx_audit_log_actor ON audit_log(actor, timestamp, id);
DROP INDEX IF EXISTS idx_audit_log_op_name;
CREATE INDEX idx_audit_log_op_name ON audit_log(op_name, timestamp, id);
)sql";

// Whichever program stores an audit entry below the newest of one of its files (its clock behind
// the others'), the summary on that file's newest row no longer describes its window: it is
// dropped, and the file's entries are read as their rows say until the next entry's summary is
// made from them. Another row of the same time counts as below too: the plainest condition, as
// every command parses the trigger with the schema, and at worst one summary is made again from
// the entries. A row that comes with its summary, as when the log is copied into a fresh file in
// its order, keeps it. The entries already logged get their prior statuses and summaries in the
// same transaction as this step (status_history::fill_at_step), so a process killed while
// recording them leaves the step, and the recording, to the next open.
constexpr std::string_view kAuditLogFilesSummaryTrigger =
    R"sql(CREATE TRIGGER audit_log_files_summary AFTER INSERT ON audit_log_files BEGIN
    UPDATE audit_log_files SET status_summary = NULL
     WHERE path = new.path AND timestamp >= new.timestamp AND audit_id <> new.audit_id;
END)sql";

constexpr std::string_view kMigration17Head = R"sql(-- Status summaries that every program keeps true.
)sql";

constexpr std::string_view kMigration17 =
    Joined<kMigration17Head, kAuditLogFilesSummaryTrigger, kStatementEnd>::text;

// The merge step of each task write (index/full_text.cc) merges a level of the full-text index
// once `kFullTextLevelFull` segments gather there instead of 4, so that a page is merged into
// larger segments fewer times. It leaves the level of the oldest segment alone until the newer
// segments call for a merge of everything, and segments gather there in the meantime; FTS5's
// crisis merge, which merges a level inside one write once it holds 16, would rewrite the oldest
// segment there. It is set above the count at which the step starts the merge of everything. A
// program from before this change merges as FTS5 chooses and grows the levels of the table again
// (400 updates of the release before on a migrated sample index left 798 levels); this one
// rebuilds such a table at its next opening.
constexpr std::string_view kMigration18Head = R"sql(-- Full-text merge settings.
INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('usermerge', )sql";
constexpr std::string_view kMigration18Middle = R"sql();
INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('crisismerge', )sql";
constexpr std::string_view kMigration18Tail = R"sql();
)sql";

constexpr std::string_view kMigration18 =
    Joined<kMigration18Head, kFullTextLevelFullText, kMigration18Middle, kFullTextCrisisMergeText,
           kMigration18Tail>::text;

constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;PRAGMA foreign_keys = ON;PRAGMA synchronous = NORMAL;"
    // Reads of large tables go through the page map instead of one system call per page.
    "PRAGMA mmap_size = 268435456;";

[[nodiscard]] Result<std::vector<std::uint32_t>> applied_versions(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT version FROM schema_version ORDER BY version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::uint32_t> versions;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto v = stmt->column_strict_int64(0);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          conn.fail(SQLITE_RANGE, fmt::format("schema version {} is out of range", *v)));
    }
    versions.push_back(static_cast<std::uint32_t>(*v));
  }
  return versions;
}

// The recorded versions in ascending order; absent when there is no `schema_version` table.
[[nodiscard]] Result<std::optional<std::vector<std::uint32_t>>> recorded_versions(
    sqlite::Connection& conn) {
  // Every index but a new one has the table, so it is read straight away; the list of tables,
  // which costs more to search than the versions cost to read, is asked only when that fails.
  auto applied = applied_versions(conn);
  if (applied) return std::move(*applied);
  auto exists =
      conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  if (!exists) return std::unexpected(std::move(exists.error()));
  auto found = exists->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return std::unexpected(std::move(applied.error()));
}

// Whether every known migration is among the applied versions.
bool all_recorded(const std::vector<std::uint32_t>& applied) {
  return std::ranges::all_of(MIGRATIONS, [&](const Migration& m) {
    return std::ranges::binary_search(applied, m.version);
  });
}

[[nodiscard]] Status apply(sqlite::Connection& conn, const Migration& m) {
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto s = conn.execute_batch(m.sql); !s) return s;
  if (m.then != nullptr) {
    if (auto s = m.then(conn); !s) return s;
  }
  std::string applied_at = Instant::now().to_offset();
  auto insert = conn.prepare("INSERT INTO schema_version (version, applied_at) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto s = insert->execute(m.version, applied_at); !s) return s;
  return tx->commit();
}

}  // namespace

const std::array<Migration, 18> MIGRATIONS{{
    {1, kMigration1},
    {2, kMigration2},
    {3, kMigration3},
    {4, kMigration4},
    {5, kMigration5},
    {6, kMigration6},
    {7, kMigration7},
    {8, kMigration8},
    {9, kMigration9},
    {10, kMigration10},
    {11, kMigration11},
    {12, kMigration12},
    {13, kMigration13},
    {14, kMigration14},
    {15, kMigration15},
    {16, kMigration16},
    {17, kMigration17, &status_history::fill_at_step},
    {18, kMigration18},
}};

const std::string_view FILE_AUDIT_ENTRIES = kFileAuditEntries;

const std::array<OwnObject, 7> OWN_TRIGGERS{{
    {"tasks_ai", kTasksInsertTrigger},
    {"tasks_ad", kTasksDeleteTrigger},
    {"tasks_au", kTasksUpdateTrigger},
    {"audit_log_files_ai", kAuditLogFilesTrigger},
    {"task_tags_order", kTaskTagsOrderTrigger},
    {"task_assignees_order", kTaskAssigneesOrderTrigger},
    {"audit_log_files_summary", kAuditLogFilesSummaryTrigger},
}};

const std::array<std::string_view, 22> OWN_TABLES{
    "audit_log", "audit_log_files", "comments", "dependencies", "docs", "epics", "files_meta",
    "idempotency_keys", "milestones", "schema_version", "sprints", "tags", "task_assignees",
    "task_checklist", "task_tags", "tasks", "tasks_fts", "tasks_fts_config", "tasks_fts_data",
    "tasks_fts_docsize", "tasks_fts_idx", "wikilinks",
};

const std::array<OwnObject, 28> OWN_INDEXES{{
    {"comments_created_at_idx", "CREATE INDEX comments_created_at_idx ON comments(created_at)"},
    {"comments_task_id_idx", "CREATE INDEX comments_task_id_idx ON comments(task_id)"},
    {"idx_audit_log_actor", "CREATE INDEX idx_audit_log_actor ON audit_log(actor, timestamp, id)"},
    {"idx_audit_log_op_name",
     "CREATE INDEX idx_audit_log_op_name ON audit_log(op_name, timestamp, id)"},
    {"idx_audit_log_timestamp", "CREATE INDEX idx_audit_log_timestamp ON audit_log(timestamp)"},
    {"idx_dependencies_depends_on",
     "CREATE INDEX idx_dependencies_depends_on ON dependencies(depends_on)"},
    {"idx_docs_project", "CREATE INDEX idx_docs_project ON docs(project)"},
    {"idx_docs_updated_at", "CREATE INDEX idx_docs_updated_at ON docs(updated_at)"},
    {"idx_epics_code", "CREATE INDEX idx_epics_code ON epics(code)"},
    {"idx_epics_name", "CREATE INDEX idx_epics_name ON epics(name)"},
    {"idx_files_meta_kind", "CREATE INDEX idx_files_meta_kind ON files_meta(kind)"},
    {"idx_milestones_date", "CREATE INDEX idx_milestones_date ON milestones(date)"},
    {"idx_milestones_parent", "CREATE INDEX idx_milestones_parent ON milestones(parent_id)"},
    {"idx_sprints_dates", "CREATE INDEX idx_sprints_dates ON sprints(start_date, end_date)"},
    {"idx_task_tags_tag", "CREATE INDEX idx_task_tags_tag ON task_tags(tag, updated_at, task_row)"},
    {"idx_tasks_due", "CREATE INDEX idx_tasks_due ON tasks(due) WHERE due IS NOT NULL"},
    {"idx_tasks_epic", "CREATE INDEX idx_tasks_epic ON tasks(epic)"},
    {"idx_tasks_priority", "CREATE INDEX idx_tasks_priority ON tasks(priority, updated_at)"},
    {"idx_tasks_project", "CREATE INDEX idx_tasks_project ON tasks(project)"},
    {"idx_tasks_sprint", "CREATE INDEX idx_tasks_sprint ON tasks(sprint)"},
    {"idx_tasks_status", "CREATE INDEX idx_tasks_status ON tasks(status, updated_at)"},
    {"idx_tasks_status_priority",
     "CREATE INDEX idx_tasks_status_priority ON tasks(status, priority, updated_at)"},
    {"idx_tasks_updated_at", "CREATE INDEX idx_tasks_updated_at ON tasks(updated_at)"},
    {"task_assignees_assignee_idx",
     "CREATE INDEX task_assignees_assignee_idx ON task_assignees(assignee, updated_at, task_row)"},
    {"tasks_completed_at_idx", "CREATE INDEX tasks_completed_at_idx ON tasks(completed_at)"},
    {"tasks_order_key_idx", "CREATE INDEX tasks_order_key_idx ON tasks(order_key)"},
    {"tasks_parent_id_idx", "CREATE INDEX tasks_parent_id_idx ON tasks(parent_id)"},
    {"wikilinks_target_idx", "CREATE INDEX wikilinks_target_idx ON wikilinks(target_id)"},
}};

const std::array<std::string_view, 3> TASK_FTS_TRIGGERS{kTasksInsertTrigger, kTasksDeleteTrigger,
                                                        kTasksUpdateTrigger};

const std::array<std::string_view, 3> DROP_TASK_FTS_TRIGGERS{"DROP TRIGGER IF EXISTS tasks_ai",
                                                             "DROP TRIGGER IF EXISTS tasks_ad",
                                                             "DROP TRIGGER IF EXISTS tasks_au"};

Status ensure_schema_version_table(sqlite::Connection& conn) {
  return conn.execute_batch(kSchemaVersionTable);
}

Result<std::uint32_t> current_version(sqlite::Connection& conn) {
  if (auto s = ensure_schema_version_table(conn); !s) return std::unexpected(std::move(s.error()));
  auto stmt = conn.prepare("SELECT MAX(version) FROM schema_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || stmt->column_is_null(0)) return 0u;
  auto v = stmt->column_strict_int64(0);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        conn.fail(SQLITE_RANGE, fmt::format("schema version {} is out of range", *v)));
  }
  return static_cast<std::uint32_t>(*v);
}

namespace {

// The state in one statement: the recorded versions, and the format of the full-text table's
// records. The storage classes are asked of each column, not in the SQL, which would cost more.
constexpr std::string_view kStateSql =
    "SELECT version, 0 FROM schema_version "
    "UNION ALL SELECT v, 1 FROM tasks_fts_config WHERE k = 'version'";

// Without one of its tables the statement cannot be prepared; then its parts run one by one,
// each only where its table is there.
constexpr std::string_view kVersionRowsSql = "SELECT version, 0 FROM schema_version";
constexpr std::string_view kFullTextFormatSql =
    "SELECT v, 1 FROM tasks_fts_config WHERE k = 'version'";

// Whether the schema, as SQLite holds it for the connection, has a table of this name: a lookup,
// with no statement to prepare and no row to read.
bool has_table(sqlite::Connection& conn, std::string_view name) {
  const std::string text(name);
  return sqlite3_table_column_metadata(conn.raw(), "main", text.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

class StateReader {
 public:
  // Takes one row of the state's statement.
  void take(const sqlite::Statement& row) {
    const int type = sqlite3_column_type(row.raw(), 0);
    if (row.column_int64(1) == 1) {
      // Any other value is asked of FTS5 itself, which reads it as a number.
      format_ok_ = type == SQLITE_INTEGER && row.column_int64(0) == kFullTextFormat;
      return;
    }
    if (!versions_) versions_.emplace();
    const std::int64_t v = row.column_int64(0);
    if (type != SQLITE_INTEGER) {
      if (!bad_version_) {
        bad_version_ =
            fmt::format("records a schema version that is no number: {}", row.column_text(0));
      }
    } else if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
      if (!bad_version_) bad_version_ = fmt::format("records schema version {}, out of range", v);
    } else {
      versions_->push_back(static_cast<std::uint32_t>(v));
    }
  }

  void saw_version_table() {
    if (!versions_) versions_.emplace();
  }
  // The full-text settings are read: without a row of their format, FTS5 opens no table.
  void reads_format() { format_ok_ = false; }
  bool format_ok() const { return format_ok_; }

  // The state, once every row is taken; `format_refused` is FTS5's refusal of the full-text
  // table, when it was asked.
  State finish(sqlite::Connection& conn, std::optional<std::string> format_refused) {
    State state;
    if (versions_) {
      std::ranges::sort(*versions_);
      state.later_release = !versions_->empty() && versions_->back() > MIGRATIONS.back().version;
    }
    state.versions = std::move(versions_);
    if (state.later_release) return state;
    if (bad_version_) {
      state.not_as_written = std::move(bad_version_);
    } else if (state.current()) {
      for (std::string_view table : OWN_TABLES) {
        if (!has_table(conn, table)) {
          state.not_as_written = fmt::format("has no table {}", table);
          return state;
        }
      }
    }
    if (format_refused && has_table(conn, "tasks_fts")) {
      state.full_text_refused = std::move(format_refused);
    }
    return state;
  }

 private:
  std::optional<std::vector<std::uint32_t>> versions_;
  std::optional<std::string> bad_version_;
  bool format_ok_ = true;
};

// Steps the statement of `sql` to its end, handing each row to `reader`.
Status take_rows(sqlite::Connection& conn, std::string_view sql, StateReader& reader) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    reader.take(*stmt);
  }
}

// The text the program creates its own trigger or index of this name with; nothing for a name
// of no object of the program's.
std::optional<std::string_view> own_text(std::string_view name) {
  for (std::span<const OwnObject> own :
       {std::span<const OwnObject>(OWN_INDEXES), std::span<const OwnObject>(OWN_TRIGGERS)}) {
    for (const OwnObject& o : own) {
      if (o.name == name) return o.sql;
    }
  }
  return std::nullopt;
}

// Why the schema holds an object among the rows of `sql` (type, name, text) that the program does
// not create, or holds with another text, when it does. Names are unique in the schema, and the
// stored text names the object's type, so the name and the text alone tell an object as the
// program's; the type is read only to name another.
Result<std::optional<std::string>> foreign_among(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    const std::string_view name = stmt->column_text(1);
    const std::optional<std::string_view> own = own_text(name);
    if (own && *own == stmt->column_text(2)) continue;
    const std::string_view type = stmt->column_text(0);
    return std::optional<std::string>(fmt::format("holds {} {}, {}, that Corvane does not create",
                                                  type == "index" ? "an" : "a", type, name));
  }
}

}  // namespace

bool State::current() const { return versions && all_recorded(*versions); }

Result<State> read_state(sqlite::Connection& conn) {
  StateReader reader;
  if (has_table(conn, "schema_version") && has_table(conn, "tasks_fts_config")) {
    reader.saw_version_table();
    reader.reads_format();
    if (auto s = take_rows(conn, kStateSql, reader); !s) return std::unexpected(s.error());
  } else if (has_table(conn, "schema_version")) {
    reader.saw_version_table();
    if (auto s = take_rows(conn, kVersionRowsSql, reader); !s) return std::unexpected(s.error());
  } else if (has_table(conn, "tasks_fts_config")) {
    reader.reads_format();
    if (auto s = take_rows(conn, kFullTextFormatSql, reader); !s) {
      return std::unexpected(s.error());
    }
  }
  std::optional<std::string> refused;
  if (!reader.format_ok()) {
    auto s = full_text_refusal(conn);
    if (!s) return std::unexpected(std::move(s.error()));
    refused = std::move(*s);
  }
  return reader.finish(conn, std::move(refused));
}

Result<std::optional<std::string>> full_text_refusal(sqlite::Connection& conn) {
  // Preparing a statement on the table has FTS5 load its settings and check their format.
  auto s = conn.execute_batch("SELECT rowid FROM tasks_fts LIMIT 0");
  if (s) return std::optional<std::string>();
  const int code = s.error().sqlite_code();
  if ((code & 0xff) != SQLITE_ERROR && code != SQLITE_CORRUPT_VTAB) {
    return std::unexpected(std::move(s.error()));
  }
  return std::optional<std::string>(s.error().message());
}

bool holds_own_tables(sqlite::Connection& conn) {
  return std::ranges::any_of(OWN_TABLES, [&](std::string_view table) {
    return table != "schema_version" && has_table(conn, table);
  });
}

Result<std::optional<std::string>> foreign_trigger(sqlite::Connection& conn) {
  return foreign_among(
      conn, "SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')");
}

Result<std::optional<std::string>> foreign_to_writes(sqlite::Connection& conn) {
  // Every object but a table: triggers, views and indexes. The indexes SQLite makes for a table's
  // keys have no text; they stand or fall with the table.
  return foreign_among(
      conn, "SELECT type, name, sql FROM sqlite_master WHERE type <> 'table' AND sql IS NOT NULL");
}

Result<std::optional<std::string>> foreign_object(sqlite::Connection& conn) {
  auto state = read_state(conn);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->later_release) return std::optional<std::string>();
  if (state->not_as_written) return state->not_as_written;
  auto written = foreign_to_writes(conn);
  if (!written || *written) return written;
  auto stmt = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE "
      "'\\'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    const std::string_view name = stmt->column_text(0);
    if (std::ranges::find(OWN_TABLES, name) == OWN_TABLES.end()) {
      return std::optional<std::string>(
          fmt::format("holds a table {}, which Corvane does not create", name));
    }
  }
}

Status set_pragmas(sqlite::Connection& conn) { return conn.execute_batch(kPragmas); }

Result<std::uint32_t> migrate(sqlite::Connection& conn) {
  if (auto s = set_pragmas(conn); !s) return std::unexpected(std::move(s.error()));
  // The common case: nothing to apply, so no write and no wait for another writer.
  auto recorded = recorded_versions(conn);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (*recorded && all_recorded(**recorded)) return (*recorded)->back();

  if (auto s = ensure_schema_version_table(conn); !s) return std::unexpected(std::move(s.error()));
  auto applied = applied_versions(conn);
  if (!applied) return std::unexpected(std::move(applied.error()));
  for (const Migration& m : MIGRATIONS) {
    // Membership, not "greater than the highest": a gap is filled in.
    if (std::find(applied->begin(), applied->end(), m.version) != applied->end()) continue;
    if (auto s = apply(conn, m); !s) return std::unexpected(std::move(s.error()));
  }
  return current_version(conn);
}

}  // namespace corvane::index::schema
