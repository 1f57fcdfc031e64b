#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/schema.h"
#include "ops/audit.h"
#include "ops/operation_context.h"
#include "ops/result.h"

namespace corvane {

// The last step of a mutation, left to whoever stores its audit entry: work that must not happen
// before the entry's undo record is stored, such as deleting bytes that only the record keeps.
struct AfterAudit {
  // Runs once the entry is stored. When it fails, it has left what it touched as it was.
  std::function<Status()> run;
  // Puts back what `execute` changed, when the entry could not be stored or `run` failed.
  std::function<void()> revert;
};

// The recorder handed to `execute`: a mutating operation records exactly one entry, after its
// writes; a read-only one records none.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  [[nodiscard]] virtual Status record(AuditEntry entry) = 0;
  // Records, in place of `record`, the entry of a change that failed part-way: what it changed
  // before the failure, which stands, with the undo record of that. The runner stores it as it
  // stores any entry, and the call still fails with the operation's error, which then names the
  // entry. A sink that stores nothing takes it as `record` does.
  [[nodiscard]] virtual Status record_partial(AuditEntry entry) { return record(std::move(entry)); }
  // Takes the step that follows the recorded entry. A sink that stores nothing runs it at once
  // (and reverts when it fails); the runner runs it after storing the entry, and takes the entry
  // out of the log again when it fails. Either way a failure of the step is the call's error.
  [[nodiscard]] virtual Status after_stored(AfterAudit step) {
    if (!step.run) return {};
    Status ok = step.run();
    if (!ok && step.revert) step.revert();
    return ok;
  }
};

// The recorder handed to read-only operations: it refuses every entry.
class ReadOnlyAuditSink : public AuditSink {
 public:
  [[nodiscard]] Status record(AuditEntry entry) override;
};

// One named operation: stateless, found by name in the registry, run only through the runner.
class Operation {
 public:
  virtual ~Operation() = default;

  // The name the registry holds it under, such as "task.create".
  virtual std::string_view name() const = 0;
  // Whether it changes the project's files, project.json or the index.
  virtual bool is_mutating() const = 0;
  // The root JSON Schema of the input record.
  virtual json::Value input_schema() const = 0;
  // The root JSON Schema of the output; by default any JSON value.
  virtual json::Value output_schema() const;
  [[nodiscard]] virtual Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                                    AuditSink& sink) const = 0;
  // The file changes `execute` would make, writing nothing; it refuses what `execute` refuses.
  // By default none: a read-only operation is executed and its output dropped, so that its
  // preview fails as the read would. Every mutating operation has its own.
  [[nodiscard]] virtual Result<OperationPreview> preview(const OpContext& ctx,
                                                         json::Value input) const;
  // Reverses one earlier execution from its undo record; by default does nothing.
  [[nodiscard]] virtual Status undo(const OpContext& ctx, std::string_view undo_data) const;
};

// Reads an operation's JSON input as its input record; a malformed input is a Serialization
// error carrying the reader's message.
template <class T>
[[nodiscard]] Result<T> decode_input(const json::Value& input) {
  auto r = record::from_value<T>(input);
  if (!r) return std::unexpected(OpError::serialization(r.error()));
  return std::move(*r);
}

// The root schema of a list of T, titled "Array_of_<T>".
template <class T>
json::Value array_root_schema() {
  schema::Generator gen;
  json::Value body = json::Value::object();
  body["type"] = "array";
  body["items"] = gen.subschema<T>();
  return schema::make_root(std::move(body),
                           "Array_of_" + std::string(record::Codec<T>::schema_name()), gen);
}

// The table from operation name to operation. Copies share the table until one of them adds.
class OperationRegistry {
 public:
  OperationRegistry();

  // The operation registered under exactly this name, or nullptr.
  std::shared_ptr<const Operation> get(std::string_view name) const;
  // Every registered name once, in ascending byte order.
  std::vector<std::string_view> names() const;
  std::size_t size() const { return ops_->size(); }

  // Registers one operation under its own name, replacing one of the same name.
  void add(std::shared_ptr<const Operation> op);
  template <class Op>
  void add() {
    add(std::make_shared<const Op>());
  }

 private:
  using Map = std::unordered_map<std::string_view, std::shared_ptr<const Operation>>;
  std::shared_ptr<Map> ops_;
};

}  // namespace corvane
