#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ops/index_repair.h"
#include "ops/op_fixture.h"
#include "store/atomic_write.h"
#include "store/temporary_file.h"
#include "support/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Documents whose names take 250 of the 255 bytes a file name may have.
class LongDocNameTest : public testing::OpFixture {
 protected:
  // 250 bytes; the names made with different letters begin alike for 182 bytes, as far as the
  // head of a shortened temporary name goes.
  static std::string name(char letter) {
    return std::string(182, 'l') + std::string(65, letter) + ".md";
  }
  fs::path docs() const { return root_ / "docs"; }
  std::string body_rows(const std::string& doc, std::string_view text) {
    return db(fmt::format("SELECT count(*) FROM docs WHERE path = '{}' AND body LIKE '%{}%'",
                          path_text(docs() / doc), text));
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(docs())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Created, updated, and an update killed before its rename: the next opening takes away the
// temporary file that update left, and only that one.
TEST_F(LongDocNameTest, CreateUpdateAndAKilledUpdateCleanedUpAtTheNextOpening) {
  const std::string doc = name('a');
  ASSERT_EQ(doc.size(), 250u);
  ok("doc.create", json::Value{{"rel_path", doc}, {"title", "Long"}});
  EXPECT_EQ(read_file(docs() / doc), "# Long\n\n");
  ok("doc.update", json::Value{{"path", doc}, {"body", "first body\n"}});
  EXPECT_EQ(read_file(docs() / doc), "first body\n");
  EXPECT_EQ(body_rows(doc, "first body"), "1");
  EXPECT_EQ(entries(), std::vector<std::string>{doc});

  // The leftover of a killed write of another document that begins alike is not this one's.
  const std::string other = name('b');
  const std::string other_tmp = store::temporary_name(other, 777, 0xabc);
  dir_.write("proj/docs/" + other_tmp, "someone else's");

  run_killed_before_rename("doc.update", json::Value{{"path", doc}, {"body", "second body\n"}});
  std::vector<std::string> left = entries();
  ASSERT_EQ(left.size(), 3u);
  std::erase(left, doc);
  std::erase(left, other_tmp);
  ASSERT_EQ(left.size(), 1u);
  const std::string killed_tmp = left[0];
  EXPECT_LE(killed_tmp.size(), 255u);
  EXPECT_EQ(read_file(docs() / killed_tmp), "second body\n");
  ASSERT_TRUE(fs::exists(repair::pending_reindex_path(root_)));

  (void)repair::repair_on_open(ctx_->project, ctx_->index);
  EXPECT_EQ(entries(), (std::vector<std::string>{other_tmp, doc}));
  EXPECT_EQ(read_file(docs() / doc), "first body\n");
  EXPECT_EQ(body_rows(doc, "first body"), "1");
  EXPECT_FALSE(fs::exists(repair::pending_reindex_path(root_)));
}

}  // namespace
}  // namespace corvane
