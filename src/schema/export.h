#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "ops/operation.h"

// The published operations contract: the root schema of every shared type, the input and output
// schema of every operation, and an OpenAPI document over them.
namespace corvane::schema {

// Whether an operation changes the project.
enum class SideEffectClass { ReadOnly, Mutating };

// "ReadOnly" or "Mutating"; the contract stores it lower-cased.
std::string_view to_string(SideEffectClass c);

// One operation's entry in the contract.
struct OperationContract {
  std::string name;
  std::string side_effect_class;
  json::Value input;
  json::Value output;
};

struct SchemaContract {
  std::map<std::string, json::Value> types;
  std::map<std::string, OperationContract> operations;
  json::Value openapi;
};

// The contract of the system's own operation table.
SchemaContract build_contract();
// The contract of the given table, with the fixed list of shared types.
SchemaContract build_schema_contract(const OperationRegistry& registry);

// An entry as its JSON object: input, name, output and side_effect_class.
[[nodiscard]] Result<json::Value> operation_entry_to_json(const OperationContract& entry);

// The text a contract file holds: the value as pretty JSON and one line feed.
std::string file_text(const json::Value& value);

// Writes one file (a plain write, no temporary file).
[[nodiscard]] Status write_json_file(const std::filesystem::path& path, const json::Value& value);
// Whether the file holds exactly the file text of the value.
[[nodiscard]] Result<bool> compare_json_file(const std::filesystem::path& path, const json::Value& value);

// Writes every file of the contract under the output folder; the first failure ends the call.
[[nodiscard]] Status write_schema_files(const std::filesystem::path& dir, const SchemaContract& contract);
// Compares every file of the contract with the disk; missing or differing files are drift, an
// Internal error naming them.
[[nodiscard]] Status check_schema_files(const std::filesystem::path& dir, const SchemaContract& contract);

}  // namespace corvane::schema
