/*
 * Checks how previewed and executed changes reach the console. The diff renderer is tested as a
 * plain function from a list of changes to text. The rest goes through a fixture that opens a real
 * index in a temporary folder, registers fake operations and calls mutate::run_mutation with a
 * console that captures its output. The tests then compare the printed text, the number of times
 * the fake ran and the audit rows stored in the index. The fakes take their result or failure from
 * the JSON input, so a test picks the outcome through its parameters.
 */
#include "cli/commands/mutate.h"

#include <gtest/gtest.h>

#include "ops/undo.h"
#include "support/console.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

using testing::TempDir;
using testing::TestConsole;

TEST(RenderPreviewDiff, LineDiffs) {
  struct Case {
    const char* name;
    std::vector<PreviewChange> changes;
    std::string want;
  };
  using K = PreviewKind;
  // Lines are compared together with their terminators. In the line-ending case "two" and "two\n"
  // therefore count as different and give a removed and an added line that look alike. In the CRLF
  // case the old text splits into "a\r\n", "b\r" and "c"; a line without a final LF gets one in
  // the output, so the lone CR prints as "-b\r\n".
  const Case cases[] = {
      {"no changes", {}, "(no changes)\n"},
      {"created file: every line added",
       {{"tasks/T-001.md", K::Create, std::nullopt, "---\nid: T-001\n---\n"}},
       "--- a/tasks/T-001.md\n+++ b/tasks/T-001.md\n+---\n+id: T-001\n+---\n"},
      {"deleted file: every line removed",
       {{"d.md", K::Delete, "a\nb", std::nullopt}},
       "--- a/d.md\n+++ b/d.md\n-a\n-b\n"},
      {"equal texts: every line unchanged",
       {{"x", K::Update, "a\nb\n", "a\nb\n"}},
       "--- a/x\n+++ b/x\n a\n b\n"},
      {"only the line ending differs",
       {{"x", K::Update, "one\ntwo", "one\ntwo\n"}},
       "--- a/x\n+++ b/x\n one\n-two\n+two\n"},
      {"removed lines before added ones in a replaced run",
       {{"x", K::Update, "keep\nold1\nold2\nend\n", "keep\nnew1\nnew2\nnew3\nend\n"}},
       "--- a/x\n+++ b/x\n keep\n-old1\n-old2\n+new1\n+new2\n+new3\n end\n"},
      {"CRLF and lone CR end lines too",
       {{"x", K::Update, "a\r\nb\rc", "a\r\nc"}},
       "--- a/x\n+++ b/x\n a\r\n-b\r\n c\n"},
      {"one block per change in order",
       {{"a", K::Create, std::nullopt, "1\n"}, {"b", K::Delete, "2\n", std::nullopt}},
       "--- a/a\n+++ b/a\n+1\n--- a/b\n+++ b/b\n-2\n"},
      {"empty texts give only the headers",
       {{"e", K::Create, std::nullopt, ""}},
       "--- a/e\n+++ b/e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mutate::render_preview_diff(OperationPreview{c.changes}), c.want);
  }
}

// A mutation whose output and preview the test decides; it records one audit entry per run.
class FakeMutation : public Operation {
 public:
  std::string_view name() const override { return "test.change"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override { return json::Value::object(); }
  // Counts the run first, so a refused run counts too. The mere presence of "fail" refuses,
  // whatever its value, and it does so before the audit entry is recorded, so a refused run leaves
  // no row behind.
  Result<json::Value> execute(const OpContext& ctx, json::Value input,
                              AuditSink& sink) const override {
    ++runs;
    if (input.contains("fail")) return std::unexpected(OpError::internal("refused"));
    if (auto ok = sink.record(AuditEntry::make("test.change", ctx.actor, ops::params_digest(input),
                                               {}, std::nullopt));
        !ok) {
      return std::unexpected(ok.error());
    }
    // Without an "output" key the result is JSON null, which the NullOutput test relies on.
    return input.value("output", json::Value());
  }
  // Touches neither the run counter nor an audit sink, so a nonzero count or a stored row after a
  // preview would mean that execute was called.
  Result<OperationPreview> preview(const OpContext&, json::Value) const override {
    return OperationPreview{{PreviewChange{"tasks/T-001.md", PreviewKind::Create, std::nullopt,
                                           "---\ntitle: x\n---\n"}}};
  }
  // Mutable because execute is const; the tests read it through the fixture's op_.
  mutable int runs = 0;
};

// Behaves like its base under another name, which lets a test reuse an idempotency key across two
// operations.
class OtherMutation : public FakeMutation {
 public:
  std::string_view name() const override { return "test.other"; }
};

// Succeeds but is not mutating, so run_mutation gets a read result, which it must turn into an
// error.
class FakeRead : public Operation {
 public:
  std::string_view name() const override { return "test.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override { return json::Value::object(); }
  Result<json::Value> execute(const OpContext&, json::Value, AuditSink&) const override {
    return json::Value{{"n", 1}};
  }
};

class RunMutationTest : public ::testing::Test {
 protected:
  // The context can only be built once the index is open, which is why ctx_ is an optional filled
  // here. The fatal assertion stops the setup before a failed open would be dereferenced.
  void SetUp() override {
    auto index = index::IndexHandle::open_for_project(dir_.path());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    ctx_.emplace(OpContext{Actor::cli(),
                           Project{dir_.path(), ProjectFile{},
                                   store::RootDir::open(dir_.path()).value(), index->data_dir()},
                           *index});
    // Registers the very object that op_ points to, so that its run counter stays readable from
    // the tests.
    registry_.add(op_);
    registry_.add<OtherMutation>();
    registry_.add<FakeRead>();
  }

  // By default there is no idempotency key and the change is executed, not previewed.
  CliStatus run(std::string_view name, json::Value input, OutputMode mode,
                std::optional<std::string> key = {}, bool preview = false) {
    return mutate::run_mutation(*ctx_, registry_, name, std::move(input), key, preview, mode,
                                io_.console);
  }

  // The ids of the stored audit entries, oldest first.
  std::vector<std::string> audit_ids() {
    // The lock is held while the rows are read and released on return, before a test starts its
    // next run.
    auto lock = ctx_->index.lock();
    auto stmt = lock->conn().prepare("SELECT id FROM audit_log ORDER BY rowid");
    std::vector<std::string> ids;
    while (stmt->step().value_or(false)) ids.emplace_back(stmt->column_text(0));
    return ids;
  }

  // Declared before ctx_ and therefore destroyed after it: the folder object outlives the index
  // that was opened in it.
  TempDir dir_;
  std::optional<OpContext> ctx_;
  OperationRegistry registry_;
  std::shared_ptr<FakeMutation> op_ = std::make_shared<FakeMutation>();
  TestConsole io_;
};

TEST_F(RunMutationTest, JsonModePrintsAuditIdThenOutput) {
  ASSERT_TRUE(run("test.change", {{"output", {{"id", "T-001"}, {"path", "p"}}}}, OutputMode::Json));
  const auto ids = audit_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(io_.out.text,
            "{\n  \"audit_id\": \"" + ids[0] +
                "\",\n  \"output\": {\n    \"id\": \"T-001\",\n    \"path\": \"p\"\n  }\n}\n");
}

// The input names "path" before "id", but the output prints "id" first, because the printed keys
// are sorted.
TEST_F(RunMutationTest, HumanModePrintsConfirmationThenPrettyOutput) {
  ASSERT_TRUE(
      run("test.change", {{"output", {{"path", "p"}, {"id", "T-001"}}}}, OutputMode::Human));
  const auto ids = audit_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(io_.out.text, "ok (" + ids[0] + ")\n{\n  \"id\": \"T-001\",\n  \"path\": \"p\"\n}\n");
}

// For people a null result prints the confirmation line alone, while JSON still carries an
// explicit null.
TEST_F(RunMutationTest, NullOutput) {
  ASSERT_TRUE(run("test.change", json::Value::object(), OutputMode::Human));
  EXPECT_EQ(io_.out.text, "ok (" + audit_ids().at(0) + ")\n");
  io_.out.text.clear();
  ASSERT_TRUE(run("test.change", json::Value::object(), OutputMode::Json));
  EXPECT_NE(io_.out.text.find("\"output\": null"), std::string::npos) << io_.out.text;
}

// The input is DEL followed by U+009B in UTF-8 (C2 9B). DEL has a visible symbol of its own; the
// C1 control becomes the replacement character U+FFFD.
TEST_F(RunMutationTest, HumanOutputShowsControlCharacters) {
  ASSERT_TRUE(run("test.change", {{"output", "\x7f\xc2\x9b"}}, OutputMode::Human));
  EXPECT_NE(io_.out.text.find("\"␡\xef\xbf\xbd\""), std::string::npos) << io_.out.text;
}

TEST_F(RunMutationTest, PreviewWritesNothing) {
  ASSERT_TRUE(run("test.change", json::Value::object(), OutputMode::Json, std::nullopt, true));
  EXPECT_EQ(io_.out.text,
            "{\n  \"changes\": [\n    {\n      \"after\": \"---\\ntitle: x\\n---\\n\",\n"
            "      \"before\": null,\n      \"kind\": \"create\",\n"
            "      \"path\": \"tasks/T-001.md\"\n    }\n  ]\n}\n");
  io_.out.text.clear();
  ASSERT_TRUE(run("test.change", json::Value::object(), OutputMode::Human, std::nullopt, true));
  EXPECT_EQ(io_.out.text, "--- a/tasks/T-001.md\n+++ b/tasks/T-001.md\n+---\n+title: x\n+---\n");
  // Checked after both previews, so neither output mode may have executed the operation.
  EXPECT_EQ(op_->runs, 0);
  EXPECT_TRUE(audit_ids().empty());
}

TEST_F(RunMutationTest, IdempotencyKey) {
  ASSERT_TRUE(run("test.change", {{"output", 1}}, OutputMode::Json, "k1"));
  const std::string first = io_.out.text;
  io_.out.text.clear();
  ASSERT_TRUE(run("test.change", {{"output", 1}}, OutputMode::Json, "k1"));
  EXPECT_EQ(io_.out.text, first) << "the stored result is printed again";
  EXPECT_EQ(op_->runs, 1);
  // The key never answers for a call with other parameters.
  auto other = run("test.change", {{"output", 2}}, OutputMode::Json, "k1");
  // The operation is the same but the parameters differ from those stored ({"output": 2} against
  // {"output": 1}), so the call must fail instead of printing the old result or running again.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "internal error: idempotency key collision: key `k1` was stored for `test.change` "
            "with other parameters");
  EXPECT_EQ(op_->runs, 1);

  // A preview under a used key is computed afresh and stores nothing.
  io_.out.text.clear();
  ASSERT_TRUE(run("test.change", json::Value::object(), OutputMode::Json, "k1", true));
  EXPECT_NE(io_.out.text.find("\"changes\""), std::string::npos);

  // The parameters differ from the stored ones here as well, yet the error names the operations: a
  // mismatch of the operation is reported ahead of one of the parameters.
  auto clash = run("test.other", json::Value::object(), OutputMode::Json, "k1");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().to_string(),
            "internal error: idempotency key collision: stored op `test.change`, requested "
            "`test.other`");
  EXPECT_EQ(clash.error().exit_code(), 1);
  // The first call recorded the one entry; the replay, the two collisions and the preview added
  // none.
  EXPECT_EQ(audit_ids().size(), 1u);
}

// Besides the error text, this pins that a failed call leaves standard output empty even in JSON
// mode.
TEST_F(RunMutationTest, Failures) {
  struct Case {
    const char* name;
    std::string op;
    json::Value input;
    bool preview;
    std::string want;
  };
  const Case cases[] = {
      {"operation error passed on",
       "test.change",
       {{"fail", true}},
       false,
       "internal error: refused"},
      {"unknown operation", "test.nope", json::Value::object(), false,
       "internal error: unknown operation: test.nope"},
      {"read result", "test.read", json::Value::object(), false,
       "unexpected operation result for `test.read`: Read { output: Object {\"n\": Number(1)} }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.out.text.clear();
    auto r = run(c.op, c.input, OutputMode::Json, std::nullopt, c.preview);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
    EXPECT_EQ(io_.out.text, "") << "nothing is printed";
  }
}

TEST_F(RunMutationTest, JsonWriteFailureIsAnIoError) {
  // From here on the captured output refuses writes with EPIPE. The operation has already run by
  // the time its result is printed, so the call reports an I/O error although the change and its
  // audit entry are stored.
  io_.out.fail = IoError::from_errno(EPIPE);
  auto r = run("test.change", json::Value::object(), OutputMode::Json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CliError::Kind::Io);
  EXPECT_EQ(r.error().exit_code(), 4);
  EXPECT_EQ(audit_ids().size(), 1u) << "the change stays done";
}

}  // namespace
}  // namespace corvane::cli
