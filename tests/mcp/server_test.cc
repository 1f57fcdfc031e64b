/*
 * Checks the MCP server from a single request line up to the loop that reads and writes file
 * descriptors. Many tests pass lines to a Session and compare whole replies as text, since key
 * order and spacing are part of what is checked. Others compare a tool reply with what the runner
 * returns for the same call, or damage the index on disk and check that the next answer is whole
 * and carries a warning. The loop tests run serve_fds over real files and check how input is split
 * into lines. State in a session, such as the client's name and pending notices, lasts from one
 * request to the next, so the order of calls within a test matters.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "common/diag.h"
#include "common/fd.h"
#include "common/platform.h"
#include "mcp/mcp_fixture.h"
#include "support/json.h"

namespace corvane::testing {
namespace {

using mcp::McpError;
namespace server = mcp::server;

// The smallest valid request; after a failure it also shows that the session still answers.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class ServerTest : public McpFixture {};

// Replies whose text the Parts fix completely.
TEST_F(ServerTest, LineCases) {
  struct Case {
    std::string name;
    std::string line;
    std::string want;
  };
  const std::string deep_params =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(300, '[') +
      std::string(300, ']') + "}";
  // Lines of white space only, Unicode spaces included, get no reply. An id of any JSON type is
  // returned as it came: 1.0 stays 1.0, though the keys of an object id are sorted. A missing id
  // and a null id both mark a notification, which is not answered even if its params would be
  // refused. A wrong version is different: it is answered with a null id, whether or not the
  // request had one. An array is read as the members in order, version, id, method and params. A
  // name or uri that is not text counts as missing.
  const Case cases[] = {
      {"empty", "", "<none>"},
      {"spaces", "   ", "<none>"},
      {"carriage return", "\r", "<none>"},
      {"tab and newline", "\t \n", "<none>"},
      {"no-break space", "\u00a0", "<none>"},
      {"ideographic space", "\u3000 ", "<none>"},
      {"ping", std::string(kPing), R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping with trailing cr", std::string(kPing) + "\r", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"text id", R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"id 0", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {"float id", R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {"bool id", R"({"jsonrpc":"2.0","id":false,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":false,"result":{}})"},
      {"array id", R"({"jsonrpc":"2.0","id":[1,"x"],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":[1,"x"],"result":{}})"},
      {"object id", R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"result":{}})"},
      {"no id", R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "<none>"},
      {"notification of a tool call", R"({"jsonrpc":"2.0","method":"tools/call","params":{}})",
       "<none>"},
      {"array form", R"(["2.0",3,"ping"])", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"array form with params", R"(["2.0",3,"ping",{"x":1}])",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"extra member", R"({"jsonrpc":"2.0","id":2,"method":"ping","extra":[1]})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: expected jsonrpc=2.0, got 1.0"}})"},
      {"wrong jsonrpc without id", R"({"jsonrpc":"2","method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: expected jsonrpc=2.0, got 2"}})"},
      {"method in capitals", R"({"jsonrpc":"2.0","id":4,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: Ping"}})"},
      {"initialized notification with an id",
       R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"},
      {"shutdown", R"({"jsonrpc":"2.0","id":6,"method":"shutdown"})",
       R"({"jsonrpc":"2.0","id":6,"result":null})"},
      {"prompts/get without params", R"({"jsonrpc":"2.0","id":8,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params: missing `name`"}})"},
      {"prompts/get with a number name",
       R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params: missing `name`"}})"},
      {"prompts/get with array params",
       R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":["review-open-tasks"]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params: missing `name`"}})"},
      {"tools/call without name", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"invalid params: missing `name`"}})"},
      {"resources/read with null uri",
       R"({"jsonrpc":"2.0","id":10,"method":"resources/read","params":{"uri":null}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"invalid params: missing `uri`"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply(c.line), c.want);
  }
}

// Lines the JSON reader refuses: a Parse error with id null, whatever the line held.
TEST_F(ServerTest, ParseFailures) {
  struct Case {
    std::string name;
    std::string line;
    std::string detail;  // part of the reader's message
  };
  // A batch fails because an outer array is taken as the positional form, whose first element
  // would have to be the version text. Repeated known members are refused, not settled by the last
  // one. The 200000 open brackets check that nesting is limited while reading: it must end in an
  // error, not exhaust the stack. Nesting of 300 levels is already refused, although ping has no
  // use for its params.
  const Case cases[] = {
      {"not json", "hello", "at line 1 column"},
      {"two objects", std::string(kPing) + std::string(kPing), "trailing characters"},
      {"batch", "[" + std::string(kPing) + "]", "at line 1 column"},
      {"duplicate id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
       "duplicate field `id`"},
      {"duplicate method", R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"})",
       "duplicate field `method`"},
      {"missing jsonrpc", R"({"id":1,"method":"ping"})", "missing field `jsonrpc`"},
      {"missing method", R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
      {"wrong type", "42", "struct JsonRpcRequest"},
      {"byte order mark", "\xef\xbb\xbf" + std::string(kPing), "at line 1 column"},
      {"deeply nested params",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(300, '[') +
           std::string(300, ']') + "}",
       "at line 1 column"},
      {"hostile nesting", std::string(200000, '['), "at line 1 column"},
  };
  // The id is null even where the line held a readable id of 1, because the request as a whole
  // could not be read. Only the start of the message is fixed here; the reader's detail follows
  // it.
  const std::string prefix =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON-RPC: )";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = reply(c.line);
    EXPECT_TRUE(starts_with(got, prefix));
    EXPECT_TRUE(has_text(got, c.detail));
  }
}

TEST_F(ServerTest, InitializeAnswersTheSameAndNamesTheClient) {
  // The protocol version is the server's own: a client that asks for 1999 gets the same answer as
  // one that asks for nothing.
  const std::string want =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"prompts":{"listChanged":false},)"
      R"("resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"corvane","version":"0.5.0"}}})";
  struct Case {
    std::string params;
    std::string actor;
  };
  // The cases run in order on one session, so the actor carries over. The name is replaced only by
  // a text value: a number leaves test in place, and a clientInfo that is not an object leaves
  // desk. An empty text is still a text and gives the label mcp: with nothing after it.
  const Case cases[] = {
      {"", "mcp:test"},
      {R"(,"params":{"clientInfo":{"name":7}})", "mcp:test"},
      {R"(,"params":{"clientInfo":{"name":"desk"},"protocolVersion":"1999"})", "mcp:desk"},
      {R"(,"params":{"clientInfo":{"name":"desk"}})", "mcp:desk"},
      {R"(,"params":{"clientInfo":"x"})", "mcp:desk"},
      {R"(,"params":{"clientInfo":{"name":""}})", "mcp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // params starts with its own comma, so an empty string gives a request with no params member
    // at all.
    EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + c.params + "}"), want);
    EXPECT_EQ(session_->context().actor.audit_label(), c.actor);
  }
}

TEST_F(ServerTest, LaterMutationsCarryTheInitializedClient) {
  reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"ed"}}})");
  result("tools/call", {{"name", "task.create"}, {"arguments", {{"title", "x"}}}});
  auto rows = entries();
  // One row means that the initialize request itself left no entry; only the created task did.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "mcp:ed");
}

TEST_F(ServerTest, EnvelopesAndTheEncodeFallback) {
  // The envelope members keep their fixed order of jsonrpc, id and result, while the keys inside
  // the result are sorted.
  EXPECT_EQ(server::encode_result_response("x", {{"b", 1}, {"a", 2}}),
            R"({"jsonrpc":"2.0","id":"x","result":{"a":2,"b":1}})");
  EXPECT_EQ(server::encode_error_response(nullptr, McpError::ops(OpError::internal("boom"))),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal error: boom",)"
            R"("data":{"code":"INTERNAL","context":{},"message":"internal error: boom"}}})");
  // When encoding throws, a fixed reply is returned in place of the exception. It has no id
  // member, and its keys are sorted, unlike those of a normal envelope.
  EXPECT_EQ(server::encode_or_fallback([]() -> std::string { throw std::runtime_error("no"); }),
            R"({"error":{"code":-32603,"message":"encode failed"},"jsonrpc":"2.0"})");
}

// A tool call's reply is the envelope of its tool result as a value would give it: the runner's
// result as pretty text (two-space indent, keys sorted) inside compact JSON, whatever path wrote it.
TEST_F(ServerTest, ToolRepliesAreTheEnvelopeOfTheRunnersResult) {
  // The server's reply and the runner's are made apart: a second turning between them would
  // differ in the previews' times.
  using namespace std::chrono;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h; });
  // The three tasks hold text that needs care in JSON: a non-ASCII letter, quotes, a backslash, a
  // newline and a tab. Titles are padded with 40, 80 and 120 letters to vary their length, and the
  // second and third depend on T-001, so the graph has edges.
  for (int i = 1; i <= 3; ++i) {
    ok("task.create", {{"title", fmt::format("T\u00e9 \"{}\" \\ {}", i, std::string(i * 40, 'x'))},
                       {"description", "line\none\ttab"},
                       {"epic", "E"},
                       {"sprint", "S"},
                       {"tags", {"a", "b"}},
                       {"depends_on", i > 1 ? json::Value::array({"T-001"}) : json::Value::array()}});
  }
  // Builds the expected tool result: one text item and the error flag.
  auto text_result = [](const std::string& text, bool is_error) {
    return json::Value{{"content", json::Value::array({{{"text", text}, {"type", "text"}}})},
                       {"isError", is_error}};
  };
  // Builds the request line for a tool call. The id is 7 throughout, which the expected envelopes
  // repeat.
  auto call_line = [](std::string_view name, const json::Value& args) {
    return json::to_compact(json::Value{{"jsonrpc", "2.0"},
                                        {"id", 7},
                                        {"method", "tools/call"},
                                        {"params", {{"name", name}, {"arguments", args}}}});
  };
  struct Case {
    std::string name;
    json::Value args;
    RunOptions options;
  };
  // Mostly reads, which can be run twice with the same result. The create is a preview, so it adds
  // no task and can be repeated too. The last case gives a read an idempotency key.
  const Case cases[] = {
      {"task.list_by_epic", {{"epic_name", "E"}}, {}},
      {"task.list_by_sprint", {{"sprint_name", "S"}, {"status", "todo"}}, {}},
      {"search", {{"query", "line"}}, {}},
      {"graph.read", json::Value::object(), {}},
      {"task.read", {{"id", "T-002"}}, {}},
      {"audit.list", json::Value::object(), {}},
      {"task.activity", {{"task_id", "T-003"}}, {}},
      {"project.export", {{"format", "json"}}, {}},
      {"project.export", {{"format", "ndjson"}}, {}},
      {"task.create", {{"title", "p\n\"q\""}}, {.preview = true}},
      {"task.read", {{"id", "T-001"}}, {.idempotency_key = "read-key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value args = c.args;
    // Over the wire the options travel as members of the arguments; the direct call to the runner
    // gets them separately, with the arguments left as they were.
    if (c.options.preview) args["preview"] = true;
    if (c.options.idempotency_key) args["idempotency_key"] = *c.options.idempotency_key;
    const std::string got = reply(call_line(c.name, args));
    auto want = run(c.name, c.args, c.options);
    ASSERT_TRUE(want.has_value()) << want.error().to_string();
    // The text item holds JSON inside JSON: the pretty text is escaped once more when the envelope
    // is encoded, so quotes and newlines in titles are escaped twice.
    EXPECT_EQ(got, server::encode_result_response(
                       7, text_result(json::to_pretty(want->to_json_value()), false)));
  }
  // A change: the runner gives back the result the key stored.
  const std::string changed = reply(call_line(
      "task.update", {{"id", "T-003"}, {"title", "new \"title\""}, {"idempotency_key", "u"}}));
  // Same operation, arguments and key as the request above. The update is not applied again, so
  // the two results can be compared although the call changes data.
  auto stored = run("task.update", {{"id", "T-003"}, {"title", "new \"title\""}},
                    {.idempotency_key = "u"});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(changed, server::encode_result_response(
                         7, text_result(json::to_pretty(stored->to_json_value()), false)));
  // Failures, also of a read that is written as it is read.
  auto failed = run("task.list_by_epic", json::Value::array());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(reply(call_line("task.list_by_epic", json::Value::array())),
            server::encode_result_response(
                7, text_result("operation `task.list_by_epic` failed: " +
                                   json::to_compact(failed.error().to_value()),
                               true)));
  // An unknown tool is also a tool result with isError set, unlike an unknown method, which gives
  // -32601.
  EXPECT_EQ(reply(call_line("no.such", json::Value::object())),
            server::encode_result_response(7, text_result("unknown tool: no.such", true)));
}

TEST_F(ServerTest, FailedJobIsAnsweredAndTheSessionGoesOn) {
  // An exception thrown by a job must not leave run_job; it comes back as an internal error that
  // carries the exception's text.
  auto r = session_->run_job([](const OpContext&) -> std::expected<json::Value, McpError> {
    throw std::runtime_error("exploded");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "internal error: blocking task panicked: exploded");
  EXPECT_EQ(reply(kPing), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(ServerTest, JobsSeeProjectJsonAsItIsNow) {
  auto name_seen = [&] {
    std::string seen;
    (void)session_->run_job([&](const OpContext& ctx) -> std::expected<json::Value, McpError> {
      // Copies the name out of the context that the job receives, which shows which project.json
      // the session is using at that moment.
      seen = ctx.project.file.name;
      return json::Value();
    });
    return seen;
  };
  // Saved through a separate Project object, so the session can learn of the new name only from
  // the file.
  Project p = Project::load(root_).value();
  p.file.name = "Renamed";
  ASSERT_TRUE(p.save().has_value());
  EXPECT_EQ(name_seen(), "Renamed");
  // A damaged project.json leaves the last good copy in use.
  dir_.write("proj/project.json", "{");
  EXPECT_EQ(name_seen(), "Renamed");
}

// Runs the loop over `input` and returns what it wrote and how it ended.
struct LoopOutcome {
  // What the loop wrote, or empty when the output went to a path given by the test.
  std::string out;
  // Success when the input came to its end, or the error that stopped the loop.
  std::expected<void, McpError> done;
};

// A read whose answer was half written when it met a damaged full-text table is written again
// from where it began, once the table is rebuilt: the reply is one whole answer.
TEST_F(ServerTest, AReadThatMeetsADamagedFullTextTableAnswersWhole) {
  ok("task.create", js(R"({"title": "alpha one"})"));
  ok("task.create", js(R"({"title": "alpha two"})"));
  // Taken while the table is still whole, as the answer to compare with later.
  const std::string expected =
      reply(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search",)"
            R"("arguments":{"query":"alpha"}}})");
  {
    // The block ends the lock before the next request, which needs the index itself.
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    // Removes rows from the storage behind the full-text table while the tasks stay, so the table
    // can be rebuilt from them.
    db_exec(lock->conn(), "DELETE FROM tasks_fts_data WHERE id > 10");
  }
  // The same answer, with the warning that the table was rebuilt.
  auto mended = json::parse(
      reply(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search",)"
            R"("arguments":{"query":"alpha"}}})"));
  ASSERT_TRUE(mended.has_value());
  json::Value want = *json::parse(expected);
  // The warning is a further item after the answer; the answer's own item must be the same as
  // before the damage. A restart that kept the half-written part would show up there.
  want["result"]["content"].push_back(
      {{"text", fmt::format("warning: {}/.corvane/index.db: the full-text index could not be read; "
                            "rebuilt it from the tasks",
                            path_text(root_))},
       {"type", "text"}});
  EXPECT_EQ(*mended, want);
}

// The connection of a server that is opened again, after another process set the index file
// aside, keeps the smaller memory map the server asked for, and answers from the new file.
TEST_F(ServerTest, AReopenedIndexKeepsTheServersMemoryMap) {
  ok("task.create", js(R"({"title": "alpha"})"));
  // A second context on the same project, opened the way the server opens it, because the memory
  // map setting is made there.
  auto served = server::open_context(root_, "c");
  ASSERT_TRUE(served.has_value());
  // Takes the lock at each call, so the value comes from the connection in use at that time. If
  // the lock fails, the error text is returned and the comparison with 0 fails with a readable
  // message.
  const auto mapped = [&] {
    auto lock = served->index.lock();
    return lock ? db_value(lock->conn(), "PRAGMA mmap_size") : lock.error().to_string();
  };
  EXPECT_EQ(mapped(), "0");
  const auto db = root_ / ".corvane" / "index.db";
  // Moves the database and its two side files while served still has them open. The rename throws
  // if one of them is missing, so the open connection has to have created all three.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::filesystem::rename(db.string() + suffix, dir_ / (std::string("aside") + suffix));
  }
  // The search has to notice that the file at the path is gone and open a new one.
  auto found = runner::run_operation(*served, registry_, "search", js(R"({"query": "alpha"})"), {});
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_TRUE(found->read());
  // The task is found although the new file started empty, so the index was filled again before
  // the search was answered.
  EXPECT_EQ(found->read()->output.size(), 1U);
  EXPECT_TRUE(std::filesystem::exists(db));
  // The setting belongs to a connection, not to the database file, so it has to be applied again
  // on reopening.
  EXPECT_EQ(mapped(), "0");
}

// What the server told on its own since its last tool answer (while a call ran, or while it was
// idle) comes with the next tool answer, each line once, after the call's own items: an answer
// that failed carries them too, and other methods' answers carry none.
TEST_F(ServerTest, NoticesToldSinceTheLastToolAnswerComeWithTheNextOne) {
  const auto call = [&](std::string_view name, const json::Value& args) {
    return result("tools/call", {{"name", name}, {"arguments", args}});
  };
  // The item a notice becomes in a tool answer, with the prefix added.
  const auto warning = [](std::string_view line) {
    return json::Value{{"text", fmt::format("warning: {}", line)}, {"type", "text"}};
  };
  using namespace std::chrono;
  // A fixed time keeps the answers equal, so whole results can be compared with plain.
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h; });
  ok("task.create", js(R"({"title": "alpha"})"));
  // The answer without notices, used below as the base for the other answers. The size check makes
  // sure that no earlier notice is mixed into it.
  const json::Value plain = call("task.read", {{"id", "T-001"}});
  ASSERT_EQ(plain["content"].size(), 1U);

  diag::notice("corvane::test", "first");
  diag::notice("corvane::test", "second");
  // Repeats a line that is still waiting; it must not appear a second time.
  diag::notice("corvane::test", "first");
  // A ping neither shows the waiting notices nor uses them up, so the call after it still gets
  // both.
  EXPECT_EQ(reply(kPing), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(call("task.read", {{"id", "T-001"}}),
            (json::Value{{"content", json::Value::array({plain["content"][0], warning("first"),
                                                         warning("second")})},
                         {"isError", false}}));
  // The notices were handed over with the answer before, so the same call is plain again.
  EXPECT_EQ(call("task.read", {{"id", "T-001"}}), plain);

  diag::notice("corvane::test", "third");
  // A failed call also delivers the notice, after its own error text.
  EXPECT_EQ(call("no.such", json::Value::object()),
            (json::Value{{"content",
                          json::Value::array({{{"text", "unknown tool: no.such"}, {"type", "text"}},
                                              warning("third")})},
                         {"isError", true}}));

  // Past the lines kept, the others are counted.
  constexpr std::size_t kept = diag::NoticeKeeper::kMaxKept;
  for (std::size_t i = 0; i < kept + 3; ++i) diag::notice("corvane::test", fmt::format("n{}", i));
  const json::Value many = call("task.read", {{"id", "T-001"}});
  // One item for the answer, one for each line kept and one for the count. With three lines more
  // than the limit, the last kept one is number kept - 1, at index kept, and the count of 3
  // follows it.
  ASSERT_EQ(many["content"].size(), kept + 2);
  EXPECT_EQ(many["content"][kept], warning(fmt::format("n{}", kept - 1)));
  EXPECT_EQ(many["content"][kept + 1], warning("and 3 more warnings, told on standard error only"));

  // What the idle step mends: `.corvane` renamed aside.
  std::filesystem::rename(root_ / ".corvane", root_ / ".corvane.aside");
  // The idle step finds the folder missing and makes a new one before any request arrives; its
  // notice has to wait for the next tool answer.
  session_->idle();
  const json::Value after = call("task.read", {{"id", "T-001"}});
  ASSERT_EQ(after["content"].size(), 2U) << json::to_compact(after);
  // The task itself is still readable, since its file lies outside the folder that was moved.
  EXPECT_TRUE(json::parse(after["content"][0]["text"].get<std::string>())->contains("output"));
  EXPECT_EQ(after["content"][1],
            warning(fmt::format(
                "{0}/.corvane was moved to {0}/.corvane.aside while in use; a new {0}/.corvane was "
                "made, whose index starts without the audit history and idempotency keys of "
                "{0}/.corvane.aside",
                path_text(root_))));

  // Two folders swapped at the name, back and forth: each move is told, once.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Three renames exchange the two folders through a third name. Afterwards .corvane exists but
    // is a different folder, so checking only that the name exists would not notice the change.
    std::filesystem::rename(root_ / ".corvane", root_ / ".corvane.other");
    std::filesystem::rename(root_ / ".corvane.aside", root_ / ".corvane");
    std::filesystem::rename(root_ / ".corvane.other", root_ / ".corvane.aside");
    session_->idle();
    const json::Value swapped = call("task.read", {{"id", "T-001"}});
    ASSERT_EQ(swapped["content"].size(), 2U) << json::to_compact(swapped);
    EXPECT_EQ(swapped["content"][1],
              warning(fmt::format(
                  "{0}/.corvane was moved to {0}/.corvane.aside while in use; the folder put in "
                  "its place is used from now on, and the audit history and idempotency keys of "
                  "{0}/.corvane.aside are not carried into its index",
                  path_text(root_))));
  }
}

class ServeLoopTest : public McpFixture {
 protected:
  // Runs the loop over input from a file and collects the output from another. A test may name its
  // own output path, such as a device; that path is not read back, and out stays empty.
  LoopOutcome serve(std::string_view input, const char* out_path = nullptr) {
    const auto in = dir_.write("in.txt", input);
    const std::string out_file = path_text(dir_ / "out.txt");
    const Fd in_fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    const Fd out_fd(
        ::open(out_path ? out_path : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(in_fd.valid());
    EXPECT_TRUE(out_fd.valid());
    // The loop borrows the descriptors; in_fd and out_fd still own them and close them on return.
    auto done = server::serve_fds(*session_, in_fd.get(), out_fd.get());
    return {out_path ? std::string() : read_file(out_file), done};
  }
};

TEST_F(ServeLoopTest, LineEndsAndTheLastLineWithoutNewline) {
  // Mixes line ends: CRLF, an empty line and a line of spaces, which get no reply, and a last line
  // without a newline. The ping after shutdown must still be answered, since only the end of the
  // input ends the loop.
  const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\r\n" +
                            "\n  \r\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":4,"method":"ping"})";
  auto r = serve(input);
  ASSERT_TRUE(r.done.has_value()) << r.done.error().to_string();
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":null}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
}

TEST_F(ServeLoopTest, LinesLongerThanTheReadBuffer) {
  // The padded request must be put together from several reads, and the short one after it must
  // not lose its start to the long line.
  const std::string big(100000, 'x');
  auto r = serve(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + big +
                 "\"}}\n" + std::string(kPing) + "\n");
  ASSERT_TRUE(r.done.has_value());
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
                       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// A line that is not UTF-8, wherever its byte lies, gets the parse error as any other line that
// is no request does, and every call around it is answered; the last line may lack its newline.
TEST_F(ServeLoopTest, LinesThatAreNotUtf8AreAnsweredAndTheLoopGoesOn) {
  // The bytes fail in different ways: a lone 0xff, a lead byte 0xc3 followed by a plain letter
  // inside a key, an overlong form (c0 af), a surrogate (ed a0 80) and a sequence cut off by the
  // end of the input. Some lie outside the JSON: after a complete request, alone on the line, and
  // behind a no-break space, where the line must not be taken as blank.
  const std::vector<std::string> lines = {
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xff\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"me\xc3thod\":\"ping\"}",
      std::string(kPing) + "\xff",
      "\xff",
      "\xc2\xa0\xff",
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xc0\xaf\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xed\xa0\x80\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xe2\x82",
  };
  std::string input;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A valid request with its own id goes before each bad line, so a reply that is lost or out of
    // place shows by its number. The doubled braces are single ones after formatting.
    input += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", 10 + i) + "\n";
    input += lines[i];
    // The last bad line stays without a newline, so the end of the input cuts its sequence short.
    if (i + 1 < lines.size()) input += "\n";
  }
  auto r = serve(input);
  ASSERT_TRUE(r.done.has_value()) << r.done.error().to_string();
  std::vector<std::string> out;
  // Splits the output into replies and stops the test if one lacks its newline.
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t nl = r.out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    out.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  // Two replies for each entry: the ping's at an even index and the parse error's at the odd index
  // after it.
  ASSERT_EQ(out.size(), 2 * lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[2 * i], fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", 10 + i));
    const json::Value reply = testing::js(out[2 * i + 1]);
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_EQ(reply["error"]["code"], -32700);
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(
        "parse error: invalid JSON-RPC: "))
        << reply.dump();
  }
  // Index 7 is 2 * 3 + 1, the reply to the line that holds nothing but 0xff. Its full message is
  // fixed here, with the position at the very first byte.
  EXPECT_EQ(out[7],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON-RPC: expected value at line 1 column 1"}})");
}

// No input means no replies, and reaching the end at once is not an error.
TEST_F(ServeLoopTest, EmptyInputEndsWithSuccess) {
  auto r = serve("");
  EXPECT_TRUE(r.done.has_value());
  EXPECT_EQ(r.out, "");
}

TEST_F(ServeLoopTest, WriteFailureEndsTheLoop) {
  // On Linux /dev/full can be opened, but writes to it fail for lack of space, so the error arises
  // when the reply is written and not when the output is opened.
  auto r = serve(std::string(kPing) + "\n", "/dev/full");
  ASSERT_FALSE(r.done.has_value());
  // The loop returns the write error to its caller; it cannot report it to the client, whose
  // output is what failed.
  EXPECT_EQ(r.done.error().kind(), McpError::Kind::Io);
  EXPECT_EQ(r.done.error().code(), -32603);
}

}  // namespace
}  // namespace corvane::testing
