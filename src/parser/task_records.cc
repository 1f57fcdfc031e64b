/*
 * Holds the documentation strings that the record descriptions and the status schema pass on. The
 * header declares them `extern`, and including it here gives these `const` definitions external
 * linkage; without that, each would be local to this file and its users elsewhere would fail to
 * link. Every view points at a string literal, so it needs no run-time initialisation and stays
 * valid for the whole program.
 */
#include "parser/task_records.h"

namespace corvane {

const std::string_view kTaskFileDoc = "One task file: typed frontmatter plus opaque body bytes.";

const std::string_view kTaskMetadataDoc =
    "Typed task frontmatter. Unknown keys collect into [`TaskMetadata::extra`].\n"
    "\n"
    "Field order matches the byte-stable serialisation order in\n"
    "[`serialize_taskfile`]. New fields slot in at deliberate positions\n"
    "rather than always at the end so on-disk files stay readable.";

const std::string_view kChecklistItemDoc =
    "One row in a task's checklist. Stored inline in the task frontmatter so\n"
    "it travels with the file and round-trips cleanly. Indexer mirrors into\n"
    "the `task_checklist` table for fast aggregate queries (`N done of M`).";

const std::string_view kAttachmentDoc =
    "One file attached to a task. Bytes live under\n"
    "`<root>/attachments/<task_id>/<attachment_id>__<filename>`; this struct\n"
    "is what travels in the task frontmatter so the link is portable with the\n"
    "project. Added/removed via the `task.attachment.add` / `task.attachment.remove`\n"
    "ops, never by `task.update`.";

// Copied into the schema by `Codec<TaskStatus>::schema_body`, since a status has no `describe` to
// hand it over.
const std::string_view kTaskStatusDoc =
    "A task's status, stored as its stable kebab-case slug.\n"
    "\n"
    "Statuses are customizable per project, so this is a plain text value\n"
    "rather than a fixed set. Two slugs are pinned anchors whatever their\n"
    "labels: `todo` (first, not started) and `done` (last, terminal).\n"
    "\n"
    "\"Is it done?\" logic goes through [`TaskStatus::is_done`].\n"
    "\n"
    "Serialised as a bare string, so task files and the wire format are the\n"
    "same as for the earlier fixed set of kebab-case statuses.";

}  // namespace corvane
