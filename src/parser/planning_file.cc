/*
 * Converts epic, sprint and milestone files between text and structs, with one table of fields per
 * kind driving both directions. The writer walks a table, follows each row's member pointer and
 * emits a line. The reader splits off the front matter, walks the same table to take its keys out
 * of the parsed mapping, and leaves the remainder for `extra`. Overloads on the member's type pick
 * the formatting and the field reader, and whether the member is optional decides if its key may
 * be missing. The public functions at the end only bind a struct to its table.
 */
#include "parser/planning_file.h"

#include <array>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "parser/frontmatter.h"
#include "store/fs.h"

namespace corvane {

// The `extern` declaration in the header gives this constant external linkage. A namespace-scope
// const without it would be private to this source file, and `describe` could not link to it from
// elsewhere.
const std::string_view kEpicMetadataDoc =
    "Typed epic frontmatter. Unknown keys collect into [`EpicMetadata::extra`].\n"
    "\n"
    "Field order matches [`serialize_epicfile`] emission order \u2014 the byte-stable\n"
    "round-trip contract enforced by tests.";

const std::string_view kSprintMetadataDoc =
    "Typed sprint frontmatter. Unknown keys collect into [`SprintMetadata::extra`].\n"
    "\n"
    "Field order matches [`serialize_sprintfile`] emission order \u2014 the byte-stable\n"
    "round-trip contract enforced by tests.";

const std::string_view kMilestoneMetadataDoc =
    "Typed milestone frontmatter. Unknown keys collect into [`MilestoneMetadata::extra`].\n"
    "\n"
    "Field order matches [`serialize_milestonefile`] emission order \u2014 the byte-stable\n"
    "round-trip contract enforced by tests.";


namespace {

using frontmatter::parse_error;
using frontmatter::YamlMapping;

// How a field is written and which reader takes it out of the mapping. Identifiers, dates and
// instants follow from the member's type; text members are written quoted when needed, or as a
// description (a block when they span lines).
enum class Form { Plain, Description };

// One alternative per member type the tables may hold. A new type needs an alternative here plus a
// `write_value` and a `read_value` overload, because the visitors are compiled for every
// alternative, used or not.
template <class M>
using Member = std::variant<EntityId M::*, std::optional<EntityId> M::*, std::string M::*,
                            std::optional<std::string> M::*, Date M::*, std::optional<Date> M::*,
                            std::optional<Instant> M::*>;

template <class M>
struct Field {
  std::string_view key;
  Member<M> member;
  // Only the string overload of `write_value` looks at this; for the other types it has no effect.
  Form form = Form::Plain;
};

// Separates optional members from required ones in both walkers, so changing a member from `T` to
// `std::optional<T>` is what makes its key optional.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The value must already be valid YAML text, since nothing is quoted or escaped here.
void write_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += value;
  out += '\n';
}

// The unnamed Form parameter keeps the signatures alike, so the visitor can make one call for any
// member type.
void write_value(std::string& out, std::string_view key, Form, const EntityId& v) {
  write_line(out, key, frontmatter::yaml_raw_scalar(v.str()));
}
void write_value(std::string& out, std::string_view key, Form form, const std::string& v) {
  if (form == Form::Description) {
    // `key` is not passed on in this branch, so Form::Description suits only the `description`
    // row.
    frontmatter::write_description(out, v);
  } else {
    write_line(out, key, frontmatter::yaml_quote_scalar(v));
  }
}
void write_value(std::string& out, std::string_view key, Form, const Date& v) {
  write_line(out, key, v.to_string());
}
void write_value(std::string& out, std::string_view key, Form, const Instant& v) {
  write_line(out, key, v.to_seconds_z());
}

// The unnamed last parameter is a tag: callers pass a null pointer of the wanted type to select
// the overload, as overloads cannot differ by return type alone. It is never dereferenced. In the
// result, an error means a bad value and an empty optional means no value was found.
Result<std::optional<EntityId>> read_value(YamlMapping& m, std::string_view key,
                                           const std::filesystem::path& path, EntityId*) {
  return frontmatter::optional_id_field(m, key, path);
}
Result<std::optional<std::string>> read_value(YamlMapping& m, std::string_view key,
                                              const std::filesystem::path& path, std::string*) {
  return frontmatter::optional_string_field(m, key, path);
}
Result<std::optional<Date>> read_value(YamlMapping& m, std::string_view key,
                                       const std::filesystem::path& path, Date*) {
  return frontmatter::optional_date_field(m, key, path);
}
Result<std::optional<Instant>> read_value(YamlMapping& m, std::string_view key,
                                          const std::filesystem::path& path, Instant*) {
  return frontmatter::optional_datetime_field(m, key, path);
}

// The planning-file writer: the fields in table order, then the extras, the closing line and
// the body.
template <class M>
std::string write_planning_file(const M& meta, const ExtraMap& extra,
                                std::span<const Field<M>> table, std::string_view body) {
  std::string out;
  // The extra 192 bytes are only a guess at the front matter's size to save reallocations; longer
  // front matter just makes the string grow.
  out.reserve(body.size() + 192);
  out += "---\n";
  for (const auto& field : table) {
    std::visit(
        [&](auto member) {
          const auto& value = meta.*member;
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (is_optional<V>::value) {
            // An unset optional writes no line at all, while one holding an empty string still
            // writes its key. The two states therefore stay distinct in the text.
            if (value) write_value(out, field.key, field.form, *value);
          } else {
            write_value(out, field.key, field.form, value);
          }
        },
        field.member);
  }
  frontmatter::write_extra(out, extra);
  out += "---\n";
  // No separator is added, so a blank line after the closing `---` exists only if the body itself
  // starts with a newline.
  out += body;
  return out;
}

// The planning-file reader: split, read the YAML mapping, take the table's keys in order, move
// the rest into `extra`.
template <class F>
Result<F> read_planning_file(std::string_view text, const std::filesystem::path& path,
                             std::span<const Field<decltype(F::metadata)>> table) {
  auto split = frontmatter::split_front_matter(text);
  // There are two separate failures: no result means the block was opened but never closed, while
  // a result without `front_matter` means there was no block at all.
  if (!split)
    return std::unexpected(parse_error(path, "frontmatter block is not terminated by ---"));
  if (!split->front_matter) return std::unexpected(parse_error(path, "missing frontmatter"));
  auto mapping = frontmatter::parse_yaml_mapping(*split->front_matter, 1);
  if (!mapping) return std::unexpected(parse_error(path, std::move(mapping.error())));

  F file;
  for (const auto& field : table) {
    // A `return` inside the lambda leaves only the visitor, so the error travels out as a Status
    // and is returned again after the visit. The first failing row ends the read.
    Status step = std::visit(
        [&](auto member) -> Status {
          auto& target = file.metadata.*member;
          using V = std::remove_cvref_t<decltype(target)>;
          if constexpr (is_optional<V>::value) {
            using T = typename V::value_type;
            auto got = read_value(*mapping, field.key, path, static_cast<T*>(nullptr));
            if (!got) return std::unexpected(std::move(got.error()));
            target = std::move(*got);
          } else {
            auto got = read_value(*mapping, field.key, path, static_cast<V*>(nullptr));
            if (!got) return std::unexpected(std::move(got.error()));
            // The key was readable but gave no value. For instance, a sprint without `start_date`
            // passes the check above with an empty optional and fails here with "missing required
            // field `start_date`".
            if (!*got) {
              return std::unexpected(
                  parse_error(path, fmt::format("missing required field `{}`", field.key)));
            }
            // The first star opens the Result and the second the optional; both were checked
            // above.
            target = std::move(**got);
          }
          return {};
        },
        field.member);
    if (!step) return std::unexpected(std::move(step.error()));
  }
  // This has to follow the loop: the readers have taken the table's keys by now, so only unknown
  // ones remain. A member left out of the table would find its key here instead. The mapping is
  // moved from and must not be used again.
  file.metadata.extra = frontmatter::extra_from_mapping(std::move(*mapping));
  // The body is copied into the result, so `text` may be destroyed once this returns, as happens
  // in `read_planning_path`.
  file.body = std::string(split->body);
  return file;
}

template <class F>
Result<F> read_planning_path(const store::RootDir& root, const std::filesystem::path& path,
                             std::span<const Field<decltype(F::metadata)>> table) {
  auto text = store::read_text(root, path);
  if (!text) return std::unexpected(std::move(text.error()));
  return read_planning_file<F>(*text, path, table);
}

// The count must equal the number of rows. Too many rows fail to compile, but a spare slot would
// be filled with an empty key and a null member pointer, which the walkers would then follow.
const std::array<Field<EpicMetadata>, 8> kEpicFields{{
    {"id", &EpicMetadata::id},
    {"name", &EpicMetadata::name},
    {"code", &EpicMetadata::code},
    {"description", &EpicMetadata::description, Form::Description},
    {"status", &EpicMetadata::status},
    {"color", &EpicMetadata::color},
    {"created_at", &EpicMetadata::created_at},
    {"updated_at", &EpicMetadata::updated_at},
}};

// Both dates are plain `Date` members, so a sprint lacking either one is rejected, whereas
// `status` and the two instants may be absent.
const std::array<Field<SprintMetadata>, 8> kSprintFields{{
    {"id", &SprintMetadata::id},
    {"name", &SprintMetadata::name},
    {"description", &SprintMetadata::description, Form::Description},
    {"start_date", &SprintMetadata::start_date},
    {"end_date", &SprintMetadata::end_date},
    {"status", &SprintMetadata::status},
    {"created_at", &SprintMetadata::created_at},
    {"updated_at", &SprintMetadata::updated_at},
}};

// `parent_id` is an identifier and goes out as a raw scalar, while `project` is a string and goes
// through quoting.
const std::array<Field<MilestoneMetadata>, 9> kMilestoneFields{{
    {"id", &MilestoneMetadata::id},
    {"name", &MilestoneMetadata::name},
    {"description", &MilestoneMetadata::description, Form::Description},
    {"date", &MilestoneMetadata::date},
    {"parent_id", &MilestoneMetadata::parent_id},
    {"project", &MilestoneMetadata::project},
    {"status", &MilestoneMetadata::status},
    {"created_at", &MilestoneMetadata::created_at},
    {"updated_at", &MilestoneMetadata::updated_at},
}};

}  // namespace

namespace parser {

// The template argument is spelled out because a std::array argument cannot deduce the span
// parameter; once M is fixed, the array converts implicitly.
std::string serialize_epicfile(const EpicFile& file) {
  return write_planning_file<EpicMetadata>(file.metadata, file.metadata.extra, kEpicFields,
                                           file.body);
}

Result<EpicFile> parse_epicfile(std::string_view text, const std::filesystem::path& path) {
  return read_planning_file<EpicFile>(text, path, kEpicFields);
}

Result<EpicFile> read_epicfile(const store::RootDir& root, const std::filesystem::path& path) {
  return read_planning_path<EpicFile>(root, path, kEpicFields);
}

}  // namespace parser

namespace parser {

std::string serialize_sprintfile(const SprintFile& file) {
  return write_planning_file<SprintMetadata>(file.metadata, file.metadata.extra, kSprintFields,
                                             file.body);
}

// Errors surface in table order, one at a time: a sprint missing both `name` and `end_date`
// reports only `name`.
Result<SprintFile> parse_sprintfile(std::string_view text, const std::filesystem::path& path) {
  return read_planning_file<SprintFile>(text, path, kSprintFields);
}

Result<SprintFile> read_sprintfile(const store::RootDir& root, const std::filesystem::path& path) {
  return read_planning_path<SprintFile>(root, path, kSprintFields);
}

}  // namespace parser

namespace parser {

std::string serialize_milestonefile(const MilestoneFile& file) {
  return write_planning_file<MilestoneMetadata>(file.metadata, file.metadata.extra,
                                                kMilestoneFields, file.body);
}

Result<MilestoneFile> parse_milestonefile(std::string_view text,
                                          const std::filesystem::path& path) {
  return read_planning_file<MilestoneFile>(text, path, kMilestoneFields);
}

// A failed file read is returned with the store's own error; only failures in the content are
// reported through `parse_error`.
Result<MilestoneFile> read_milestonefile(const store::RootDir& root,
                                         const std::filesystem::path& path) {
  return read_planning_path<MilestoneFile>(root, path, kMilestoneFields);
}

}  // namespace parser

}  // namespace corvane
