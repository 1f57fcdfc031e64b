/*
 * Builds the contract in memory from the type codecs and the operation table, then either writes
 * it out as JSON files or compares it with the files on disk. The type schemas and operation
 * entries come first, and the OpenAPI document is derived from the finished operation entries.
 * Writing and checking share the same path helpers, entry layout and text form, so a check right
 * after a write finds equal bytes. Files in the folder that the contract does not name are neither
 * removed nor reported.
 */
#include "schema/export.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "comments/comments.h"
#include "common/fd.h"
#include "common/schema.h"
#include "common/unicode.h"
#include "index/admin.h"
#include "notifications/notifications.h"
#include "ops/activity_op.h"
#include "ops/explorer_ops.h"
#include "ops/registry.h"
#include "parser/doc_file.h"
#include "parser/planning_file.h"
#include "parser/task_records.h"
#include "plugins/types.h"
#include "project/project_file.h"
#include "settings/settings.h"
#include "store/fs.h"

namespace corvane::schema {

namespace {

// The schema is held as a function, so listing a type builds nothing until the contract calls
// `root`. The name is a view and must refer to text that outlives the entry.
struct SharedType {
  std::string_view name;
  json::Value (*root)();
};

// Takes the name from the type's codec and the builder from the same type, so the two cannot be
// paired wrongly in the list.
template <class T>
constexpr SharedType shared() {
  return {record::Codec<T, void>::schema_name(), &root_schema<T>};
}

// The types the contract publishes a file for. A type they refer to travels in their "$defs" and
// gets a file of its own only when it is listed here.
std::vector<SharedType> shared_types() {
  // The order here has no effect on the result, since the entries end up in a map sorted by name.
  return {
      shared<ProjectFile>(),
      shared<CustomField>(),
      shared<StatusDef>(),
      shared<Counters>(),
      shared<TaskFile>(),
      shared<TaskMetadata>(),
      shared<TaskStatus>(),
      shared<TaskPriority>(),
      shared<ChecklistItem>(),
      shared<Attachment>(),
      shared<Comment>(),
      shared<DocFile>(),
      shared<SprintFile>(),
      shared<SprintMetadata>(),
      shared<MilestoneFile>(),
      shared<MilestoneMetadata>(),
      shared<EpicFile>(),
      shared<EpicMetadata>(),
      shared<ActivityItem>(),
      shared<AdminIndexStats>(),
      shared<PluginManifest>(),
      shared<settings::AppSettings>(),
      shared<settings::Identity>(),
      shared<settings::AvatarTone>(),
      shared<settings::StartupSettings>(),
      shared<settings::TraySettings>(),
      shared<settings::CloseAction>(),
      shared<settings::Language>(),
      shared<settings::NotificationSettings>(),
      shared<settings::QuietHoursSettings>(),
      shared<settings::NotificationCategories>(),
      shared<notifications::NotifyPermission>(),
      shared<notifications::NotificationCategory>(),
      shared<notifications::NotifySendInput>(),
      shared<notifications::NotifySendResult>(),
      shared<DocCreateOutput>(),
      shared<DocMoveOutput>(),
      shared<DocDuplicateOutput>(),
      shared<FolderCreateOutput>(),
      shared<FolderDeleteOutput>(),
      shared<FolderMoveOutput>(),
      shared<DocTreeNode>(),
      shared<DocNodeKind>(),
      shared<ExplorerNode>(),
      shared<ExplorerNodeKind>(),
  };
}

// Turns "a.b.c" into "a_b_c", for both the file name and the OpenAPI path. Operation names must
// still differ after this: "a.b" and "a_b" would share one file and one path.
std::string path_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '.') c = '_';
  }
  return key;
}

json::Value json_content(json::Value schema) {
  json::Value media = json::Value::object();
  media["application/json"]["schema"] = std::move(schema);
  return media;
}

// Swapping one prefix for the other turns "#/$defs/X" into "#/components/schemas/X"; the rest of
// the reference is kept.
constexpr std::string_view kDefsPrefix = "#/$defs/";
constexpr std::string_view kComponentsPrefix = "#/components/schemas/";

// Points every definition reference of a schema at the document's shared components. Values
// that are data, not schemas, are left as they are; the members of "properties" are schemas
// whatever their names.
void point_at_components(json::Value& schema) {
  // Lists such as "anyOf" hold schemas as their items; strings and numbers in other lists fall out
  // at the object test below.
  if (schema.is_array()) {
    for (json::Value& item : schema) point_at_components(item);
    return;
  }
  if (!schema.is_object()) return;
  for (auto& [key, value] : schema.items()) {
    // An object under these keys is a sample value, so a "$ref" member inside it is plain data and
    // must not be rewritten.
    if (key == "default" || key == "const" || key == "enum" || key == "examples") continue;
    if (key == "$ref" && value.is_string()) {
      const std::string& ref = value.get_ref<const std::string&>();
      // A reference already pointing at the components lacks this prefix and stays as it is, so a
      // second pass changes nothing.
      if (ref.starts_with(kDefsPrefix)) {
        // The new text is complete before the assignment replaces the string that `ref` refers to.
        value = std::string(kComponentsPrefix) + ref.substr(kDefsPrefix.size());
      }
    } else if ((key == "properties" || key == "$defs") && value.is_object()) {
      // Steps over the member names straight to their schemas. Passing the whole object on would
      // skip a property that happens to be called "default" or "enum".
      for (json::Value& member : value) point_at_components(member);
    } else {
      point_at_components(value);
    }
  }
}

// The shared schemas of the OpenAPI document, with the operation that first brought each.
struct Components {
  json::Value schemas = json::Value::object();
  // Read only for the message when two definitions clash.
  std::map<std::string, std::string> origin;
};

// An operation's root schema as the document embeds it. A reference inside the document
// resolves against the document's root, so the root's definitions move to the shared
// components, where every operation that uses a type finds the one copy.
json::Value embedded_schema(json::Value schema, std::string_view op, Components& components) {
  // A boolean schema holds no definitions or references, so there is nothing to move.
  if (!schema.is_object()) return schema;
  if (auto defs = schema.find("$defs"); defs != schema.end()) {
    for (auto& [name, def] : defs->items()) {
      // The empty object accepts what `true` accepts; reference resolvers that merge a
      // reference's own members into its target need an object there.
      if (def.is_boolean()) {
        // `true` becomes {} and `false` becomes {"not": {}}, which accepts nothing.
        def = def.get<bool>() ? json::Value::object() : json::Value{{"not", json::Value::object()}};
      }
      // Rewritten before it is stored or compared, because the stored copy is in rewritten form
      // too; otherwise the same type met in a second operation would look different.
      point_at_components(def);
      // An existing component is left alone, and `it` then points at that first copy for the
      // comparison below.
      auto [it, added] = components.schemas.emplace(name, def);
      if (added) {
        components.origin.emplace(name, std::string(op));
      } else if (it.value() != def) {
        // Two types that share a schema name cannot share one component.
        std::fputs(fmt::format("two different schemas named `{}` (in {} and {})\n", name,
                               components.origin.at(name), op)
                       .c_str(),
                   stderr);
        std::abort();
      }
    }
    // Removed before the root is rewritten, so the moved definitions are not walked again and the
    // document keeps no second copy of them.
    schema.erase(defs);
  }
  point_at_components(schema);
  return schema;
}

// Walks the operations in name order, input before output, collecting their definitions in one
// `components` on the way. That makes the operation recorded as a definition's origin the same on
// each run over the same table.
json::Value openapi_document(const std::map<std::string, OperationContract>& operations) {
  json::Value paths = json::Value::object();
  Components components;
  for (const auto& [name, entry] : operations) {
    json::Value op = json::Value::object();
    op["operationId"] = entry.name;
    op["x-side-effect-class"] = entry.side_effect_class;
    op["requestBody"] = {{"required", true},
                         {"content", json_content(embedded_schema(entry.input, name, components))}};
    op["responses"]["200"] = {
        {"description", "Operation result"},
        {"content", json_content(embedded_schema(entry.output, name, components))}};
    paths["/ops/" + path_key(name)]["post"] = std::move(op);
  }
  json::Value doc = json::Value::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {
      {"title", "Corvane Operations API"},
      {"version", "0.5.0"},
      {"description",
       "Schema-derived contract for every operation exposed via Desktop IPC, the corvane CLI, and the "
       "MCP server."},
  };
  doc["paths"] = std::move(paths);
  // Filled by the loop above, so it can be added only now; the key is left out when no operation
  // brought a definition.
  if (!components.schemas.empty()) doc["components"]["schemas"] = std::move(components.schemas);
  return doc;
}

// Uses the type name unchanged, whereas an operation's file name goes through `path_key`.
std::filesystem::path type_file(const std::filesystem::path& dir, std::string_view name) {
  return dir / "types" / (std::string(name) + ".schema.json");
}

std::filesystem::path operation_file(const std::filesystem::path& dir, std::string_view name) {
  return dir / "operations" / (path_key(name) + ".schema.json");
}

}  // namespace

std::string_view to_string(SideEffectClass c) { return c == SideEffectClass::Mutating ? "Mutating" : "ReadOnly"; }

SchemaContract build_contract() { return build_schema_contract(registry::build_registry()); }

SchemaContract build_schema_contract(const OperationRegistry& registry) {
  SchemaContract contract;
  // Names must be distinct in the list: a later type with the same name would replace the earlier
  // one.
  for (const SharedType& t : shared_types()) contract.types[std::string(t.name)] = t.root();

  for (std::string_view name : registry.names()) {
    auto op = registry.get(name);
    // The name came from the registry itself, so a failed lookup means the table contradicts
    // itself, and the program stops instead of publishing a contract with a gap.
    if (!op) {
      std::fputs("registry.names returned a missing key\n", stderr);
      std::abort();
    }
    const SideEffectClass cls = op->is_mutating() ? SideEffectClass::Mutating : SideEffectClass::ReadOnly;
    OperationContract entry;
    entry.name = std::string(name);
    // Gives "mutating" or "readonly".
    entry.side_effect_class = unicode::to_lower(to_string(cls));
    entry.input = op->input_schema();
    entry.output = op->output_schema();
    // The map's key is copied from the name before the entry is moved into the value.
    contract.operations.emplace(entry.name, std::move(entry));
  }
  // Must follow the loop, as the document is made from the completed map.
  contract.openapi = openapi_document(contract.operations);
  return contract;
}

Result<json::Value> operation_entry_to_json(const OperationContract& entry) {
  json::Value v = json::Value::object();
  v["name"] = entry.name;
  v["side_effect_class"] = entry.side_effect_class;
  v["input"] = entry.input;
  v["output"] = entry.output;
  return v;
}

// The one definition of a contract file's bytes; a change here makes existing files count as drift
// until they are written again.
std::string file_text(const json::Value& value) { return json::to_pretty(value) + "\n"; }

Status write_json_file(const std::filesystem::path& path, const json::Value& value) {
  // Made before the open below, which empties an existing file.
  const std::string text = file_text(value);
  // Truncating keeps the tail of a longer old text from surviving. The mode applies only when the
  // file is created, and the umask narrows it.
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(OpError::fs(path, std::move(fd.error())));
  if (auto w = write_all(fd->get(), text); !w) {
    return std::unexpected(OpError::fs(path, std::move(w.error())));
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (const int err = fd->close(); err != 0) return std::unexpected(OpError::fs_errno(path, err));
  return {};
}

// Compares bytes, not JSON values, so different spacing or a missing final line feed counts as a
// difference. A file that cannot be read is an error, not `false`.
Result<bool> compare_json_file(const std::filesystem::path& path, const json::Value& value) {
  auto bytes = store::outside::read_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return *bytes == file_text(value);
}

Status write_schema_files(const std::filesystem::path& dir, const SchemaContract& contract) {
  // Both folders must exist first, since opening a file does not create its parents.
  for (const char* sub : {"types", "operations"}) {
    if (auto r = store::outside::create_dirs(dir / sub); !r) return r;
  }
  for (const auto& [name, schema] : contract.types) {
    if (auto r = write_json_file(type_file(dir, name), schema); !r) return r;
  }
  for (const auto& [name, entry] : contract.operations) {
    auto v = operation_entry_to_json(entry);
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto r = write_json_file(operation_file(dir, name), *v); !r) return r;
  }
  // Written last. A failure before this leaves the files already written in place, with no
  // roll-back.
  return write_json_file(dir / "openapi.json", contract.openapi);
}

Status check_schema_files(const std::filesystem::path& dir, const SchemaContract& contract) {
  std::vector<std::string> drift;
  // Records drift and carries on, so one run names each drifted file; only an error stops the
  // check early.
  auto visit = [&](const std::filesystem::path& path, const json::Value& want) -> Status {
    // Tested before reading, so that a missing file is listed as drift instead of ending the check
    // with a read error.
    if (!store::outside::exists(path)) {
      drift.push_back(path_text(path));
      return {};
    }
    auto same = compare_json_file(path, want);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) drift.push_back(path_text(path));
    return {};
  };
  for (const auto& [name, schema] : contract.types) {
    if (auto r = visit(type_file(dir, name), schema); !r) return r;
  }
  for (const auto& [name, entry] : contract.operations) {
    auto v = operation_entry_to_json(entry);
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto r = visit(operation_file(dir, name), *v); !r) return r;
  }
  if (auto r = visit(dir / "openapi.json", contract.openapi); !r) return r;
  if (!drift.empty()) {
    // Two drifted files a and b give "schema drift in 2 file(s): a, b", with types first, then
    // operations, then openapi.json.
    return std::unexpected(
        OpError::internal(fmt::format("schema drift in {} file(s): {}", drift.size(), fmt::join(drift, ", "))));
  }
  return {};
}

}  // namespace corvane::schema
