#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "parser/entity_id.h"
#include "parser/task_records.h"
#include "store/root_dir.h"

// Epic, sprint and milestone files share one layout: each kind is a table of fields that one
// writer and one reader walk in order.

namespace corvane {

extern const std::string_view kEpicMetadataDoc;
extern const std::string_view kSprintMetadataDoc;
extern const std::string_view kMilestoneMetadataDoc;

// An epic's typed front matter; the field order is the key order of an epic file.
struct EpicMetadata {
  EntityId id;
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> color;
  std::optional<Instant> created_at;
  std::optional<Instant> updated_at;
  ExtraMap extra;

  template <class V>
  static void describe(V& v) {
    using M = EpicMetadata;
    v.record("EpicMetadata", kEpicMetadataDoc);
    v.field("id", &M::id);
    v.field("name", &M::name);
    v.field("code", &M::code);
    v.field("description", &M::description);
    v.field("status", &M::status);
    v.field("color", &M::color);
    v.field("created_at", &M::created_at);
    v.field("updated_at", &M::updated_at);
    v.field("extra", &M::extra);
  }

  friend bool operator==(const EpicMetadata&, const EpicMetadata&) = default;
};

// One epic file: typed front matter and the Markdown body, byte for byte.
struct EpicFile {
  EpicMetadata metadata;
  std::string body;

  template <class V>
  static void describe(V& v) {
    v.record("EpicFile", "One epic file: typed frontmatter plus opaque body bytes.");
    v.field("metadata", &EpicFile::metadata);
    v.field("body", &EpicFile::body);
  }

  friend bool operator==(const EpicFile&, const EpicFile&) = default;
};

// A sprint's typed front matter; the field order is the key order of a sprint file.
struct SprintMetadata {
  EntityId id;
  std::string name;
  std::optional<std::string> description;
  Date start_date;
  Date end_date;
  std::optional<std::string> status;
  std::optional<Instant> created_at;
  std::optional<Instant> updated_at;
  ExtraMap extra;

  template <class V>
  static void describe(V& v) {
    using M = SprintMetadata;
    v.record("SprintMetadata", kSprintMetadataDoc);
    v.field("id", &M::id);
    v.field("name", &M::name);
    v.field("description", &M::description);
    v.field("start_date", &M::start_date);
    v.field("end_date", &M::end_date);
    v.field("status", &M::status);
    v.field("created_at", &M::created_at);
    v.field("updated_at", &M::updated_at);
    v.field("extra", &M::extra);
  }

  friend bool operator==(const SprintMetadata&, const SprintMetadata&) = default;
};

// One sprint file: typed front matter and the Markdown body, byte for byte.
struct SprintFile {
  SprintMetadata metadata;
  std::string body;

  template <class V>
  static void describe(V& v) {
    v.record("SprintFile", "One sprint file: typed frontmatter plus opaque body bytes.");
    v.field("metadata", &SprintFile::metadata);
    v.field("body", &SprintFile::body);
  }

  friend bool operator==(const SprintFile&, const SprintFile&) = default;
};

// A milestone's typed front matter; the field order is the key order of a milestone file.
struct MilestoneMetadata {
  EntityId id;
  std::string name;
  std::optional<std::string> description;
  Date date;
  std::optional<EntityId> parent_id;
  std::optional<std::string> project;
  std::optional<std::string> status;
  std::optional<Instant> created_at;
  std::optional<Instant> updated_at;
  ExtraMap extra;

  template <class V>
  static void describe(V& v) {
    using M = MilestoneMetadata;
    v.record("MilestoneMetadata", kMilestoneMetadataDoc);
    v.field("id", &M::id);
    v.field("name", &M::name);
    v.field("description", &M::description);
    v.field("date", &M::date,
            record::Doc{"The single anchor date for this milestone (vs a sprint's start/end window)."});
    v.field("parent_id", &M::parent_id,
            record::Doc{"Optional epic/task this milestone hangs under on a Gantt trail."});
    v.field("project", &M::project, record::Doc{"Optional soft project association."});
    v.field("status", &M::status);
    v.field("created_at", &M::created_at);
    v.field("updated_at", &M::updated_at);
    v.field("extra", &M::extra);
  }

  friend bool operator==(const MilestoneMetadata&, const MilestoneMetadata&) = default;
};

// One milestone file: typed front matter and the Markdown body, byte for byte.
struct MilestoneFile {
  MilestoneMetadata metadata;
  std::string body;

  template <class V>
  static void describe(V& v) {
    v.record("MilestoneFile", "One milestone file: typed frontmatter plus opaque body bytes.");
    v.field("metadata", &MilestoneFile::metadata);
    v.field("body", &MilestoneFile::body);
  }

  friend bool operator==(const MilestoneFile&, const MilestoneFile&) = default;
};

}  // namespace corvane

namespace corvane::parser {

// The complete text of an epic file; cannot fail.
std::string serialize_epicfile(const EpicFile& file);
// Reads the text of an epic file; `path` only fills the errors.
[[nodiscard]] Result<EpicFile> parse_epicfile(std::string_view text,
                                              const std::filesystem::path& path);
// Reads and parses the epic file at `path` beneath the project folder `root`.
[[nodiscard]] Result<EpicFile> read_epicfile(const store::RootDir& root,
                                             const std::filesystem::path& path);

}  // namespace corvane::parser

namespace corvane::parser {

// The complete text of a sprint file; cannot fail.
std::string serialize_sprintfile(const SprintFile& file);
// Reads the text of a sprint file; `path` only fills the errors.
[[nodiscard]] Result<SprintFile> parse_sprintfile(std::string_view text,
                                                  const std::filesystem::path& path);
// Reads and parses the sprint file at `path` beneath the project folder `root`.
[[nodiscard]] Result<SprintFile> read_sprintfile(const store::RootDir& root,
                                                 const std::filesystem::path& path);

}  // namespace corvane::parser

namespace corvane::parser {

// The complete text of a milestone file; cannot fail.
std::string serialize_milestonefile(const MilestoneFile& file);
// Reads the text of a milestone file; `path` only fills the errors.
[[nodiscard]] Result<MilestoneFile> parse_milestonefile(std::string_view text,
                                                        const std::filesystem::path& path);
// Reads and parses the milestone file at `path` beneath the project folder `root`.
[[nodiscard]] Result<MilestoneFile> read_milestonefile(const store::RootDir& root,
                                                       const std::filesystem::path& path);

}  // namespace corvane::parser
