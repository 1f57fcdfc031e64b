#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "index/sqlite.h"
#include "ops/operation_context.h"

namespace corvane {

// One row of the audit log: one applied mutation.
struct AuditEntry {
  std::string id;
  std::string op_name;
  std::string actor;
  std::string params_hash;
  std::string timestamp;
  std::vector<std::string> files_changed;
  std::optional<std::string> undo_data;
  // For a "task.update", the status of the task's prior version as its operation read it: what
  // the log keeps of the entry, known without parsing the undo record's earlier text again. Not a
  // column of the log.
  std::optional<std::string> prior_status;

  // A new entry: a fresh version 7 id and the current time in the "+00:00" form.
  static AuditEntry make(std::string op_name, const Actor& actor, std::string params_hash,
                         std::vector<std::string> files_changed,
                         std::optional<std::string> undo_data,
                         std::optional<std::string> prior_status = std::nullopt);

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// The filter of an audit listing; every field is optional.
struct AuditQuery {
  std::optional<std::string> actor;
  std::optional<std::string> op_name;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> path;
};

namespace audit {

// Inserts one row. The caller holds the index lock and has begun the transaction.
[[nodiscard]] Status insert_entry(index::sqlite::Connection& conn, const AuditEntry& entry);

// Matching entries, newest first. The caller holds the index lock.
[[nodiscard]] Result<std::vector<AuditEntry>> list_entries(index::sqlite::Connection& conn,
                                                           const AuditQuery& query,
                                                           std::optional<std::uint64_t> limit,
                                                           std::optional<std::uint64_t> offset);

}  // namespace audit
}  // namespace corvane
