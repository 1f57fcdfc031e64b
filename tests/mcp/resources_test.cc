#include "mcp/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/mcp_fixture.h"

namespace corvane::testing {
namespace {

namespace resources = mcp::resources;

class ResourcesTest : public McpFixture {
 protected:
  // The id of the loaded project; a resource URI must carry exactly this text.
  std::string pid() const { return ctx_->project.file.id.to_string(); }

  // Writes a task with front matter. The file name and id are separate so that they can differ.
  // The closing dashes follow extra directly, so a non-empty extra must end with a newline of its
  // own.
  void write_task(std::string_view file, std::string_view id, std::string_view extra,
                  std::string_view body) {
    dir_.write(fmt::format("proj/tasks/{}", file),
               fmt::format("---\nid: {}\ntitle: Title {}\n{}---\n{}", id, id, extra, body));
  }
};

TEST_F(ResourcesTest, ReadReturnsTheTaskBody) {
  write_task("T-001.md", "T-001", "", "# Body\n\ntext\n");
  const std::string uri = "corvane://" + pid() + "/tasks/T-001";
  auto r = resources::read_resource(*ctx_, uri);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The front matter is not part of the text, and the URI is returned as it was asked for.
  EXPECT_EQ(*r, json::Value({{"contents", json::Value::array({json::Value{
                                             {"mimeType", "text/markdown"},
                                             {"text", "# Body\n\ntext\n"},
                                             {"uri", uri}}})}}));
}

TEST_F(ResourcesTest, ReadDocuments) {
  if (!registry_.get("doc.read")) GTEST_SKIP() << "doc.read is not registered";
  dir_.write("proj/docs/guide/setup.md", "---\ntitle: Setup\n---\nSteps\n");
  // The percent sign is part of the file's name on disk: the path in a URI is not decoded, so
  // a%20b.md must find this file and not one with a space in its name.
  dir_.write("proj/docs/a%20b.md", "spaced\n");
  struct Case {
    std::string uri;
    std::string text;
  };
  const Case cases[] = {
      {"corvane://" + pid() + "/docs/guide/setup.md", "Steps\n"},
      {"corvane://" + pid() + "/docs/a%20b.md", "spaced\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = resources::read_resource(*ctx_, c.uri);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)["contents"][0]["text"], c.text);
    EXPECT_EQ((*r)["contents"][0]["uri"], c.uri);
  }
  // A path leaving docs/ comes back with the operation's error as data.
  auto r = resources::read_resource(*ctx_, "corvane://" + pid() + "/docs/../project.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), mcp::McpError::Kind::Ops);
  EXPECT_EQ((*r.error().data())["code"], "FS");
}

TEST_F(ResourcesTest, ReadFailures) {
  const std::string p = pid();
  const std::string other = "01890000-0000-7000-8000-000000000000";
  std::string upper = p;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string uri;
    std::int32_t code;
    std::string message;
  };
  // The cases also fix the order of the checks: scheme, then presence of the segments, then
  // project id, then kind. A foreign id with the kind bogus is therefore reported as a wrong
  // project, not as an unknown kind. Scheme, id and kind are compared with their case, so the same
  // project id in capitals does not match. An empty task id passes the URI checks and fails later
  // as an id, which gives -32603 instead of -32602.
  const Case cases[] = {
      {"CORVANE://" + p + "/tasks/T-001", -32602,
       "invalid params: URI must start with `corvane://`: CORVANE://" + p + "/tasks/T-001"},
      {"corvane:/" + p + "/tasks/T-001", -32602,
       "invalid params: URI must start with `corvane://`: corvane:/" + p + "/tasks/T-001"},
      {"corvane://" + p, -32602, "invalid params: missing kind segment"},
      {"corvane://", -32602, "invalid params: missing kind segment"},
      {"corvane://" + p + "/tasks", -32602, "invalid params: missing id/path segment"},
      {"corvane://" + other + "/bogus/x", -32602,
       "invalid params: URI project id `" + other + "` does not match the loaded project `" + p + "`"},
      {"corvane://" + upper + "/tasks/T-001", -32602,
       "invalid params: URI project id `" + upper + "` does not match the loaded project `" + p + "`"},
      {"corvane://" + p + "/Tasks/T-001", -32602,
       "invalid params: unknown resource kind `Tasks` (expected `tasks` or `docs`)"},
      {"corvane://" + p + "/task/T-001", -32602,
       "invalid params: unknown resource kind `task` (expected `tasks` or `docs`)"},
      {"corvane://" + p + "/tasks/", -32603, "internal error: invalid id: id must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = resources::read_resource(*ctx_, c.uri);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // A missing file comes back with the operation's error as data.
  auto missing = resources::read_resource(*ctx_, "corvane://" + p + "/tasks/T-404");
  ASSERT_FALSE(missing.has_value());
  // The URI is well formed here, so the failure comes from the read operation and has the Ops
  // kind.
  EXPECT_EQ(missing.error().kind(), mcp::McpError::Kind::Ops);
  ASSERT_TRUE(missing.error().data().has_value());
  EXPECT_EQ((*missing.error().data())["code"], "FS");
}

TEST_F(ResourcesTest, ListTasksThenTopLevelDocs) {
  write_task("T-999.md", "T-999", "status: in-progress\npriority: high\n", "");
  write_task("T-1000.md", "T-1000", "", "");
  write_task("renamed.md", "T-5", "status: done\npriority: low\n", "");
  // A document is named by its heading if it has one, otherwise by its file name. Files in
  // subfolders and files that are not Markdown are left out.
  dir_.write("proj/docs/notitle.md", "plain text\n");
  dir_.write("proj/docs/b.md", "# Heading B\n");
  dir_.write("proj/docs/sub/deep.md", "---\ntitle: Deep\n---\n");
  dir_.write("proj/docs/notes.txt", "x");
  auto r = resources::list_resources(*ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const std::string p = pid();
  auto task = [&](std::string id, std::string desc) {
    return json::Value{{"description", desc},
                       {"mimeType", "text/markdown"},
                       {"name", "Title " + id},
                       {"uri", "corvane://" + p + "/tasks/" + id}};
  };
  auto doc = [&](std::string rel, std::string name) {
    return json::Value{{"description", "doc"},
                       {"mimeType", "text/markdown"},
                       {"name", name},
                       {"uri", "corvane://" + p + "/docs/" + rel}};
  };
  const json::Value want = {
      {"resources", json::Value::array({
                        task("T-1000", "todo \u00b7 medium"),
                        task("T-999", "in-progress \u00b7 high"),
                        task("T-5", "done \u00b7 low"),
                        doc("b.md", "Heading B"),
                        doc("notitle.md", "notitle.md"),
                    })}};
  EXPECT_EQ(*r, want);
}

TEST_F(ResourcesTest, ListLeavesOutFilesLinkedFromOutsideTheProject) {
  write_task("T-001.md", "T-001", "", "");
  dir_.write("outside/T-002.md", "---\nid: T-002\ntitle: Secret\n---\n");
  dir_.write("outside/h.md", "# Secret\n");
  // The links lie inside the project but lead outside it. They must be skipped without failing the
  // listing, and no title from behind them may appear.
  std::filesystem::create_symlink(dir_ / "outside/T-002.md", root_ / "tasks/T-002.md");
  std::filesystem::create_symlink(dir_ / "outside/h.md", root_ / "docs/h.md");
  auto r = resources::list_resources(*ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const std::string listed = json::to_compact(*r);
  EXPECT_EQ(listed.find("Secret"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Title T-001"), std::string::npos) << listed;
}

TEST_F(ResourcesTest, ListFailures) {
  // The unclosed bracket makes the front matter unreadable. One such task fails the whole listing;
  // it is not skipped.
  dir_.write("proj/tasks/T-001.md", "---\nid: [\n---\n");
  auto broken = resources::list_resources(*ctx_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code(), -32603);
  EXPECT_EQ((*broken.error().data())["code"], "PARSE");

  // A folder that is there but cannot be listed still fails the listing.
  std::filesystem::remove(root_ / "tasks/T-001.md");
  std::filesystem::remove_all(root_ / "docs");
  // A plain file now stands where the folder was, which differs from a missing folder: that one
  // counts as empty, this one is an error.
  dir_.write("proj/docs", "not a folder");
  auto unlistable = resources::list_resources(*ctx_);
  ASSERT_FALSE(unlistable.has_value());
  EXPECT_EQ((*unlistable.error().data())["code"], "FS");
}

// A project without documents (or without tasks) still lists what it has.
TEST_F(ResourcesTest, AMissingFolderListsNoneOfItsKind) {
  // Lists again at each call, so each check below sees the folders as they are then. On an error
  // it records a failure and returns an empty list.
  auto uris = [&] {
    std::vector<std::string> out;
    auto r = resources::list_resources(*ctx_);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) return out;
    for (const auto& entry : (*r)["resources"]) out.push_back(entry["uri"].get<std::string>());
    return out;
  };
  const std::string task_uri = "corvane://" + pid() + "/tasks/T-001";
  const std::string doc_uri = "corvane://" + pid() + "/docs/guide.md";
  write_task("T-001.md", "T-001", "", "");
  std::filesystem::remove_all(root_ / "docs");
  EXPECT_EQ(uris(), std::vector<std::string>{task_uri});

  std::filesystem::remove_all(root_ / "tasks");
  // With both folders gone the listing still succeeds and is empty.
  EXPECT_EQ(uris(), std::vector<std::string>{});

  dir_.write("proj/docs/guide.md", "# Guide\n");
  EXPECT_EQ(uris(), std::vector<std::string>{doc_uri});
}

TEST_F(ResourcesTest, Templates) {
  const std::string p = pid();
  // The project id is already filled in, so a client has only {id} or {path} left to replace.
  EXPECT_EQ(json::to_compact(resources::list_resource_templates(*ctx_)),
            R"({"resourceTemplates":[{"description":"A single Corvane task by UUID.","mimeType":"text/markdown","name":"Task","uriTemplate":"corvane://)" +
                p +
                R"(/tasks/{id}"},{"description":"A project-relative doc path under `<root>/docs/`.","mimeType":"text/markdown","name":"Doc","uriTemplate":"corvane://)" +
                p + R"(/docs/{path}"}]})");
}

TEST_F(ResourcesTest, ThroughTheSession) {
  write_task("T-001.md", "T-001", "", "body\n");
  auto read = result("resources/read", {{"uri", "corvane://" + pid() + "/tasks/T-001"}});
  EXPECT_EQ(read["contents"][0]["text"], "body\n");
  // Only the one task is there; the project starts without documents that would be listed.
  EXPECT_EQ(result("resources/list")["resources"].size(), 1u);
  EXPECT_EQ(result("resources/templates/list")["resourceTemplates"].size(), 2u);
  // Sent as a raw line because result() accepts only requests that succeed.
  const std::string err = reply(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"x"}})");
  EXPECT_EQ(err, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: URI must start with `corvane://`: x"}})");
}

}  // namespace
}  // namespace corvane::testing
