/*
 * Drives the attachment operations (task.attachment.add, .remove and .read) through the operation
 * registry on a project in a temporary directory, then checks the task file, the stored file, the
 * audit log and the index separately. An add decodes the base64 content, stores it under
 * attachments/ and the task's id, and lists it in the task file; a remove does the reverse and
 * keeps the bytes in its undo record; a read returns the bytes on disk. The tests start from task
 * T-001, whose creation leaves one audit entry, the baseline for later counts. Scoped hooks
 * replace rename and delete so that a chosen step fails or can be observed midway.
 */
#include "ops/attachment_ops.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>

#include "common/base64.h"
#include "index/indexer.h"
#include "ops/mutation.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "parser/task_file.h"
#include "store/atomic_write.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::has_text;
using testing::js;
using testing::read_file;

// Each byte value once, so the content holds NUL, line breaks and sequences that are not valid
// UTF-8. The counter is an int because a char could not hold 256, the value that ends the loop.
std::string all_bytes() {
  std::string b;
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<char>(i));
  return b;
}

// The helpers hide the operations' JSON so that a test states just names and bytes. They read
// state back from disk and from the audit log, not from what an operation reported, so a wrong
// report and a wrong write show up separately.
class AttachmentOpsTest : public testing::OpFixture {
 protected:
  // Creating the task writes the first audit entry. A later check that entries() has size 1
  // therefore means that nothing the test did was logged.
  void SetUp() override {
    OpFixture::SetUp();
    ok("task.create", js(R"({"title": "A"})"));
  }

  // Encodes the raw bytes and returns the output's "attachment" object. Without a content type the
  // key is left out of the input, which is a different case from passing an empty string.
  json::Value add(std::string_view filename, std::string_view bytes,
                  std::optional<std::string> content_type = std::nullopt) {
    json::Value in{{"task_id", "T-001"},
                   {"filename", filename},
                   {"content_base64", base64::encode(bytes)}};
    if (content_type) in["content_type"] = *content_type;
    return ok("task.attachment.add", in)["attachment"];
  }
  // Serves as the input of remove and read and also as the expected output of remove, which echoes
  // the two ids as they were given.
  json::Value ids(std::string_view attachment_id, std::string_view task = "T-001") {
    return json::Value{{"task_id", task}, {"attachment_id", attachment_id}};
  }
  // Parses the task file afresh at each call, so it shows what was written to disk, in the order
  // in which the file lists the attachments.
  std::vector<Attachment> listed() {
    return parser::read_taskfile(ctx_->project.dir, task_path("T-001"))
        .value()
        .metadata.attachments;
  }
  // The recorded rel_path is relative to the project root, so the root goes in front of it to
  // reach the file.
  std::filesystem::path stored(const json::Value& a) {
    return root_ / a["rel_path"].get<std::string>();
  }
  // Undoes the newest entry, which entries() puts at index 0, by handing its record straight to
  // the operation that wrote it. The entry stays in the log, so a second call replays the same
  // record. The entry must carry an undo record.
  Status undo_last() {
    const AuditEntry e = entries().at(0);
    return registry_.get(e.op_name)->undo(*ctx_, e.undo_data.value());
  }
  // The folder of one task's stored files. A refused add must not create it, and a remove leaves
  // it in place even when it becomes empty, so its presence tells the two apart.
  std::filesystem::path attachments_dir() const { return root_ / "attachments" / "T-001"; }
};

// Takes the 256 byte values through add, read, remove and the undo of the remove, comparing the
// exact bytes at each stage. The size reported is that of the decoded content: 256, not the 344
// characters of its base64 form.
TEST_F(AttachmentOpsTest, BinaryRoundTripWithUndo) {
  const std::string bytes = all_bytes();
  const std::string task_before = read_file(task_path("T-001"));
  const json::Value a = add("data.bin", bytes, "application/octet-stream");
  const std::string id = a["id"].get<std::string>();
  EXPECT_EQ(a["filename"], "data.bin");
  EXPECT_EQ(a["rel_path"], fmt::format("attachments/T-001/{}__data.bin", id));
  EXPECT_EQ(a["size_bytes"], 256);
  EXPECT_EQ(a["content_type"], "application/octet-stream");
  EXPECT_EQ(a["added_by"], "anonymous");
  EXPECT_TRUE(a["added_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(read_file(stored(a)), bytes);
  ASSERT_EQ(listed().size(), 1u);
  // The task file keeps whole seconds of added_at; the rest is the output's entry.
  json::Value in_file = record::to_value(listed()[0]);
  in_file.erase("added_at");
  json::Value out = a;
  out.erase("added_at");
  EXPECT_EQ(in_file, out);
  // An add counts as a change of the task itself, so updated_at may not lie before the added_at of
  // the entry it brought in.
  EXPECT_GE(parser::read_taskfile(ctx_->project.dir, task_path("T-001"))->metadata.updated_at,
            listed()[0].added_at);

  // The audit entry: the task file first, the stored file second, and the task text as read.
  AuditEntry e = entries().at(0);
  EXPECT_EQ(e.files_changed,
            (std::vector<std::string>{task_path_text("T-001"), path_text(stored(a))}));
  auto rec = undo::decode<UndoAttachmentAdd>(e.undo_data.value());
  // The record holds the whole earlier text of the task file, so an undo can put it back byte for
  // byte instead of editing the entry out.
  EXPECT_EQ(rec->task_before, task_before);
  EXPECT_EQ(rec->attachment_abs_path, path_text(stored(a)));

  json::Value read = ok("task.attachment.read", ids(id));
  EXPECT_EQ(read, (json::Value{{"attachment_id", id},
                               {"content_base64", base64::encode(bytes)},
                               {"content_type", "application/octet-stream"},
                               {"filename", "data.bin"},
                               {"size_bytes", 256},
                               {"task_id", "T-001"}}));

  // Taken while the task lists the attachment. This is the text that the undo of the removal has
  // to restore.
  const std::string with_entry = read_file(task_path("T-001"));
  EXPECT_EQ(ok("task.attachment.remove", ids(id)), ids(id));
  EXPECT_FALSE(std::filesystem::exists(stored(a)));
  EXPECT_TRUE(std::filesystem::is_directory(attachments_dir()));
  EXPECT_TRUE(listed().empty());
  e = entries().at(0);
  EXPECT_EQ(e.files_changed,
            (std::vector<std::string>{task_path_text("T-001"), path_text(stored(a))}));
  EXPECT_EQ(undo::decode<UndoAttachmentRemove>(e.undo_data.value())->attachment_bytes_b64,
            base64::encode(bytes));

  // Undo of the removal: the task's text and the same bytes at the same path.
  std::filesystem::remove(attachments_dir());
  // The line above deletes the folder, which the removal left empty, so the undo must create it
  // again before it can put the file back.
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_EQ(read_file(task_path("T-001")), with_entry);
  EXPECT_EQ(read_file(stored(a)), bytes);
  EXPECT_EQ(ok("task.attachment.read", ids(id))["content_base64"], base64::encode(bytes));
  // Restoring the text must also leave the index with one row for the task, neither dropped nor
  // doubled.
  EXPECT_EQ(db("SELECT count(*) FROM tasks WHERE id = 'T-001'"), "1");
}

// The undo of an add works on two things, the earlier task text and the stored file. It must also
// tolerate being run again on the same record, when the file is already gone.
TEST_F(AttachmentOpsTest, UndoOfAnAddRemovesTheFileAndTheEntry) {
  const std::string before = read_file(task_path("T-001"));
  const json::Value a = add("a.txt", "hello");
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_EQ(read_file(task_path("T-001")), before);
  EXPECT_FALSE(std::filesystem::exists(stored(a)));
  const std::string id = a["id"].get<std::string>();
  EXPECT_EQ(error("task.attachment.read", ids(id)),
            fmt::format("internal error: attachment {} not found on task T-001", id));
  // Gone already: still no error.
  ASSERT_TRUE(undo_last().has_value());
}

// Empty base64 is valid and decodes to zero bytes, so the add still creates a file and an entry,
// with size 0.
TEST_F(AttachmentOpsTest, AddWithoutContentTypeAndEmptyContent) {
  const json::Value a = add("empty", "");
  EXPECT_FALSE(a.contains("content_type"));
  EXPECT_EQ(a["size_bytes"], 0);
  EXPECT_EQ(read_file(stored(a)), "");
  json::Value read = ok("task.attachment.read", ids(a["id"].get<std::string>()));
  // The two outputs differ for a missing content type: add leaves the key out, while read includes
  // it with null.
  EXPECT_TRUE(read["content_type"].is_null());
  EXPECT_EQ(read["content_base64"], "");
  // An empty content type is kept as given.
  EXPECT_EQ(add("e2", "x", "")["content_type"], "");
}

// The stored name starts with the attachment's id, as in {id}__same.txt, so equal file names do
// not overwrite each other within one task folder.
TEST_F(AttachmentOpsTest, SameNameTwiceGivesTwoEntriesAndFiles) {
  const json::Value a = add("same.txt", "1");
  const json::Value b = add("same.txt", "2");
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(read_file(stored(a)), "1");
  EXPECT_EQ(read_file(stored(b)), "2");
}

// White space at both ends, Unicode spaces included, is trimmed before the checks. The expected
// errors also fix their order: "../x" breaks two rules and reports the leading dot, and "a/b..c"
// reports the separator before the "..". A tab at the end is trimmed, but one inside is refused as
// a control character.
TEST_F(AttachmentOpsTest, FileNameRules) {
  struct Case {
    std::string given;
    std::string want;  // the stored name, or the error
  };
  // The literal with \x7f is split in two because a hex escape takes in each hex digit that
  // follows, and the "b" would become part of it. "\x01z" needs no split, since z is not a hex
  // digit.
  const std::vector<Case> cases = {
      {"  report.pdf\t", "report.pdf"},
      {"\u00a0name\u3000", "name"},
      {"a\x7f" "b", "a\x7f" "b"},
      {"con:*?\"<>|", "con:*?\"<>|"},
      {" \t\u2003", "internal error: attachment filename empty"},
      {"", "internal error: attachment filename empty"},
      {".hidden", "internal error: attachment filename cannot start with '.'"},
      {"../x", "internal error: attachment filename cannot start with '.'"},
      {"a/b..c", "internal error: attachment filename must not contain path separators"},
      {"a\\b", "internal error: attachment filename must not contain path separators"},
      {"notes..txt", "internal error: attachment filename must not contain '..'"},
      {"a\x01z", "internal error: attachment filename contains control characters"},
      {"tab\tinside", "internal error: attachment filename contains control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // "eA==" decodes to the single byte 'x': e is 30 and A is 0 in the base64 alphabet, and 30
    // shifted left by two bits is 120. The check of the stored content below relies on this.
    const json::Value in{{"task_id", "T-001"}, {"filename", c.given}, {"content_base64", "eA=="}};
    // The expected text itself selects the branch: one that starts with "internal error" is a
    // refusal, anything else is the name that should be stored.
    if (c.want.starts_with("internal error")) {
      EXPECT_EQ(error("task.attachment.add", in), c.want);
      continue;
    }
    const json::Value a = ok("task.attachment.add", in)["attachment"];
    EXPECT_EQ(a["filename"], c.want);
    EXPECT_EQ(stored(a).filename().string(), a["id"].get<std::string>() + "__" + c.want);
    EXPECT_EQ(read_file(stored(a)), "x");
  }
}

// Inputs that a lenient decoder could accept: missing or short padding, white space, the URL
// alphabet, and data after the padding. In "eB==" the B is 1, so bits that belong to no byte are
// set; dropping them would give the same 'x' as "eA==", and two texts would then stand for one
// content.
TEST_F(AttachmentOpsTest, StrictBase64Refusals) {
  for (const std::string bad : {"eA", "eA=", "eA==\n", "e A==", "-_8=", "eB==", "eA==eA==", "*"}) {
    SCOPED_TRACE(bad);
    const std::string msg = error(
        "task.attachment.add",
        json::Value{{"task_id", "T-001"}, {"filename", "f"}, {"content_base64", bad}});
    EXPECT_TRUE(testing::starts_with(msg, "internal error: invalid base64 content: ")) << msg;
  }
  // The content is decoded before anything is written, so a refusal does not even create the
  // task's folder.
  EXPECT_FALSE(std::filesystem::exists(attachments_dir()));
}

// Each refusal has to come before the first write. The inputs fail at successive stages: the shape
// of the input, the form of the task id, reading the task file, and the match between the file's
// name and the id it holds.
TEST_F(AttachmentOpsTest, AddRefusalsWriteNothing) {
  const std::string before = read_file(task_path("T-001"));
  // A task file holding another id would have the writer replace that other task's file.
  dir_.write("proj/tasks/T-009.md", before);
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"task_id": "T-001", "filename": "f"})",
       "serialization error: missing field `content_base64`"},
      {R"(["T-001", "f"])", "struct TaskAttachmentAddInput with 4 elements"},
      {R"({"task_id": "T/1", "filename": "f", "content_base64": ""})",
       "internal error: invalid id: id may only contain letters, digits, '-' and '_'"},
      {R"({"task_id": "T-404", "filename": "f", "content_base64": ""})",
       fmt::format("filesystem error at {}: ", task_path_text("T-404"))},
      {R"({"task_id": "T-009", "filename": "f", "content_base64": ""})",
       fmt::format("internal error: task file {} holds id `T-001`, not `T-009`",
                   task_path_text("T-009"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(has_text(error("task.attachment.add", js(c.input)), c.want));
  }
  // Both files hold the same text. T-009.md was written directly, not by an operation, so the
  // audit log still has just the entry of the task's creation.
  EXPECT_EQ(read_file(task_path("T-001")), before);
  EXPECT_EQ(read_file(task_path("T-009")), before);
  EXPECT_FALSE(std::filesystem::exists(attachments_dir()));
  EXPECT_FALSE(std::filesystem::exists(root_ / "attachments" / "T-009"));
  EXPECT_EQ(entries().size(), 1u);
}

// The contents travel through the add without being copied; the input must still be read in
// both of its forms and hashed exactly as it was given.
TEST_F(AttachmentOpsTest, AddReadsBothInputFormsAndHashesTheInputAsGiven) {
  // An object with named fields and arrays in field order. The array may leave out its last
  // element, the optional content type.
  const std::vector<std::string> added = {
      R"({"task_id": "T-001", "filename": "a.bin", "content_base64": "AAEC"})",
      R"(["T-001", "b.bin", "AAEC", "text/plain"])",
      R"(["T-001", "c.bin", "AAEC"])",
  };
  for (const std::string& text : added) {
    SCOPED_TRACE(text);
    const json::Value input = js(text);
    const json::Value a = ok("task.attachment.add", input)["attachment"];
    // "AAEC" decodes to the bytes 0, 1 and 2. The length is given explicitly because the literal
    // starts with a NUL, where a string built from the pointer alone would end.
    EXPECT_EQ(read_file(stored(a)), std::string("\0\1\2", 3));
    // The digest must be that of the input as sent, contents included. Moving the contents out of
    // the input before hashing it would change the digest and fail here.
    EXPECT_EQ(entries().at(0).params_hash, ops::params_digest(input));
  }
  // Attachments are listed in the order they were added, so index 1 is b.bin, the one whose array
  // had a fourth element.
  EXPECT_EQ(listed().at(1).content_type, "text/plain");

  // Values of the wrong type in a required field, null among them. They must be refused as type
  // errors in the array form as well as in the object form.
  const std::vector<std::string> refused = {
      R"({"task_id": "T-001", "filename": "f", "content_base64": 7})",
      R"(["T-001", "f", null])",
      R"({"task_id": 5, "filename": "f", "content_base64": "AAEC"})",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(testing::starts_with(error("task.attachment.add", js(text)),
                                     "serialization error: invalid type"));
  }
  // The three accepted inputs above and nothing from the refused ones.
  EXPECT_EQ(listed().size(), 3u);
}

// Upper case, no hyphens, braces and the urn:uuid: prefix all name the same attachment. The output
// repeats the form the caller used, while the not-found message gives the id in lower case with
// hyphens, so the comparison must be made on the parsed id and not on the text.
TEST_F(AttachmentOpsTest, RemoveAndReadTakeEveryUuidFormAndEchoIt) {
  const json::Value a = add("f", "bytes");
  const std::string id = a["id"].get<std::string>();
  std::string upper = id;
  // std::toupper takes an int that must be representable as unsigned char, hence the inner cast: a
  // negative char would be undefined behaviour.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string plain = id;
  std::erase(plain, '-');
  for (const std::string& form : {upper, plain, "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(ok("task.attachment.read", ids(form))["attachment_id"], form);
  }
  EXPECT_EQ(ok("task.attachment.remove", ids("urn:uuid:" + upper)), ids("urn:uuid:" + upper));
  EXPECT_EQ(error("task.attachment.remove", ids(upper)),
            fmt::format("internal error: attachment {} not found on task T-001", id));
}

TEST_F(AttachmentOpsTest, RemoveAndReadRefusals) {
  // A well-formed id that belongs to no attachment, so the cases that use it get past the parsing
  // of the id and fail at a later step.
  const std::string valid = "0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0b1";
  dir_.write("proj/tasks/T-009.md", read_file(task_path("T-001")));
  struct Case {
    json::Value input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ids("not-a-uuid"), "internal error: invalid attachment id: "},
      {ids(""), "internal error: invalid attachment id: "},
      {ids(valid, ".x"), "internal error: invalid id: id must not start with '.'"},
      {ids(valid, "T-404"), fmt::format("filesystem error at {}: ", task_path_text("T-404"))},
      {ids(valid), fmt::format("internal error: attachment {} not found on task T-001", valid)},
      {js(R"(["T-001"])"), "with 2 elements"},
  };
  // Both operations must give the same messages for the same bad input. The log is counted at the
  // end because the refused removals may not leave an entry.
  for (const std::string op : {"task.attachment.remove", "task.attachment.read"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(op + " " + json::to_compact(c.input));
      EXPECT_TRUE(has_text(error(op, c.input), c.want));
    }
  }
  // Tested for remove because it rewrites the task file: with the ids at odds, the write meant for
  // T-009 would land in the file of T-001.
  EXPECT_EQ(error("task.attachment.remove", ids(valid, "T-009")),
            fmt::format("internal error: task file {} holds id `T-001`, not `T-009`",
                        task_path_text("T-009")));
  EXPECT_EQ(entries().size(), 1u);
}

// With no file in the stored file's place, or a FIFO that holds no bytes to keep (and that is
// unlinked without being opened, which could block), the entry goes and no bytes are recorded.
// Nothing in the stored file's place, or something other than a file whose bytes belong to the
// attachment: removed unread (a link itself, never what it leads to), with no bytes for the undo,
// which therefore brings nothing back.
TEST_F(AttachmentOpsTest, RemoveOfAMissingFileAFifoOrALinkRecordsNoBytes) {
  namespace fs = std::filesystem;
  // dir_ is the parent of the project folder, so outside.txt lies beside the project and kept.txt
  // within it. Links to either must be treated alike.
  dir_.write("outside.txt", "secret");
  dir_.write("proj/kept.txt", "kept");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
  };
  // The relative link is resolved from the folder that holds it, attachments/T-001, so three steps
  // up lead past the project root to outside.txt.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link leading outside",
       [&](const fs::path& p) { fs::create_symlink(dir_ / "outside.txt", p); }},
      {"relative link leading outside",
       [](const fs::path& p) { fs::create_symlink("../../../outside.txt", p); }},
      {"link leading inside",
       [&](const fs::path& p) { fs::create_symlink(root_ / "kept.txt", p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("gone.txt", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value a = add("f", "bytes");
    // The real file goes first because neither mkfifo nor create_symlink replaces an existing
    // path. The entry in the task file stays as it was.
    fs::remove(stored(a));
    c.put(stored(a));
    const std::string with_entry = read_file(task_path("T-001"));
    ok("task.attachment.remove", ids(a["id"].get<std::string>()));
    EXPECT_TRUE(listed().empty());
    const AuditEntry e = entries().at(0);
    EXPECT_EQ(e.files_changed.size(), 2u);
    EXPECT_TRUE(has_text(*e.undo_data, R"("attachment_bytes_b64":null)"));
    // symlink_status looks at the link itself. A plain exists() follows it, so a dangling link
    // left behind would pass for an absent file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stored(a))));
    ASSERT_TRUE(undo_last().has_value());
    EXPECT_EQ(read_file(task_path("T-001")), with_entry);
    // With null in place of the bytes, the undo restores the task's text and the entry in it but
    // creates no file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stored(a))));
    // What a link led to is left as it was.
    EXPECT_EQ(read_file(dir_ / "outside.txt"), "secret");
    EXPECT_EQ(read_file(root_ / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(root_ / ".corvane/pending-reindex"));
    // The undo listed the entry again; the next case starts without it.
    ok("task.attachment.remove", ids(a["id"].get<std::string>()));
  }
}

// The content comes from disk at the time of the read, the size from the entry in the task file.
// After the overwrite that means 8 bytes of content beside a size of 4, the length of "four".
TEST_F(AttachmentOpsTest, ReadGivesTheCurrentBytesWithTheRecordedSize) {
  const json::Value a = add("f", "four");
  dir_.write(path_text(std::filesystem::relative(stored(a), dir_.path())), "changed!");
  json::Value read = ok("task.attachment.read", ids(a["id"].get<std::string>()));
  EXPECT_EQ(read["content_base64"], base64::encode(std::string_view("changed!")));
  EXPECT_EQ(read["size_bytes"], 4);
}

// A task file is plain text that a user can edit, so what it records about an attachment must be
// checked when it is used. Read and remove find the stored file in different ways, and each needs
// a check of its own.
TEST_F(AttachmentOpsTest, HandEditedPathsStayInsideTheProject) {
  const json::Value a = add("f", "bytes");
  const std::string id = a["id"].get<std::string>();
  dir_.write("outside.txt", "secret");
  std::string text = read_file(task_path("T-001"));
  const std::string rel = a["rel_path"].get<std::string>();
  // read follows the recorded rel_path; it must not lead out of the project.
  text.replace(text.find(rel), rel.size(), "../outside.txt");
  dir_.write("proj/tasks/T-001.md", text);
  EXPECT_TRUE(has_text(error("task.attachment.read", ids(id)), "path escapes project root"));
  // remove rebuilds the path from the file name, which must pass the name rules.
  const std::size_t at = text.find("    filename: ");
  // Replaces the rest of that line. The rel_path still leads outside at this point, yet remove
  // complains about the file name, which shows that it does not use the recorded path.
  text.replace(at, text.find('\n', at) - at, "    filename: ../../outside.txt");
  dir_.write("proj/tasks/T-001.md", text);
  EXPECT_EQ(error("task.attachment.remove", ids(id)),
            "internal error: attachment filename cannot start with '.'");
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "secret");
  EXPECT_EQ(read_file(stored(a)), "bytes");
}

// Undo records hold absolute paths and are checked like other input. In the cases with a valid
// task path and an outside file path, "x" would become the task's text if the undo wrote before it
// had checked both; the last line shows that it does not.
TEST_F(AttachmentOpsTest, UndoRefusesPathsOutsideTheProject) {
  dir_.write("outside.txt", "keep");
  const std::string outside = path_text(dir_ / "outside.txt");
  const std::string task = task_path_text("T-001");
  const std::string before = read_file(task_path("T-001"));
  const std::string inside = path_text(root_ / "attachments" / "T-001" / "x");
  struct Case {
    std::string op;
    std::string record;
  };
  // The path with ".." begins with the project root as text, so comparing prefixes would let it
  // pass. It has to be resolved before it is compared.
  const std::vector<Case> cases = {
      {"task.attachment.add", undo::encode(UndoAttachmentAdd{outside, "x", inside})},
      {"task.attachment.add", undo::encode(UndoAttachmentAdd{task, "x", outside})},
      {"task.attachment.remove",
       undo::encode(UndoAttachmentRemove{outside, "x", inside, std::nullopt})},
      {"task.attachment.remove", undo::encode(UndoAttachmentRemove{task, "x", outside, "eA=="})},
      {"task.attachment.remove",
       undo::encode(UndoAttachmentRemove{task, "x", path_text(root_ / ".." / "outside.txt"),
                                         "eA=="})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto r = registry_.get(c.op)->undo(*ctx_, c.record);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(has_text(r.error().to_string(), "path escapes project root"));
  }
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "keep");
  EXPECT_EQ(read_file(task_path("T-001")), before);
}

// Records that do not have the expected shape must give an error, with one exception: a remove
// record may lack the bytes key. It is built by hand here because encode writes that key even
// without bytes, as null.
TEST_F(AttachmentOpsTest, UndoRecordFaults) {
  auto add_op = registry_.get("task.attachment.add");
  auto remove_op = registry_.get("task.attachment.remove");
  EXPECT_TRUE(has_text(add_op->undo(*ctx_, "{}").error().to_string(), "missing field `task_path`"));
  EXPECT_TRUE(testing::starts_with(remove_op->undo(*ctx_, "[1]").error().to_string(),
                                   "serialization error: "));
  // A record without the bytes key counts as no bytes.
  const std::string before = read_file(task_path("T-001"));
  const std::string task = task_path_text("T-001");
  const std::string inside = path_text(root_ / "attachments" / "T-001" / "x");
  ASSERT_TRUE(remove_op
                  ->undo(*ctx_, json::to_compact(json::Value{{"task_path", task},
                                                             {"task_before", before},
                                                             {"attachment_abs_path", inside}}))
                  .has_value());
  // The undo succeeded and restored the text, but with no bytes recorded it must not create an
  // empty file in their place.
  EXPECT_FALSE(std::filesystem::exists(inside));
  // "-" belongs to the URL alphabet, so the strict decoder refuses it in an undo record just as it
  // does in an add.
  EXPECT_TRUE(testing::starts_with(
      remove_op->undo(*ctx_, undo::encode(UndoAttachmentRemove{task, before, inside, "e-=="}))
          .error()
          .to_string(),
      "internal error: invalid base64 in undo: "));
}

// The undo record is the sole copy of the bytes once the file is deleted, so a record that cannot
// be stored must stop the removal.
TEST_F(AttachmentOpsTest, RemoveNeverDeletesBytesItCannotKeep) {
  const json::Value a = add("big.bin", std::string(1000, 'z'));
  const std::string id = a["id"].get<std::string>();
  const std::string with_entry = read_file(task_path("T-001"));
  int old_limit = 0;
  {
    auto lock = ctx_->index.lock();
    // The limit caps the length in bytes of a string, blob or row on this connection. 1000 bytes
    // of content make 1336 characters of base64, so the record cannot fit. The call returns the
    // earlier limit, which is put back afterwards. The inner block releases the index lock before
    // the operation runs.
    old_limit = sqlite3_limit(lock->conn().raw(), SQLITE_LIMIT_LENGTH, 1000);
  }
  const std::string msg = error("task.attachment.remove", ids(id));
  {
    auto lock = ctx_->index.lock();
    sqlite3_limit(lock->conn().raw(), SQLITE_LIMIT_LENGTH, old_limit);
  }
  EXPECT_TRUE(testing::starts_with(msg, "internal error: undo record too large to store: ")) << msg;
  EXPECT_TRUE(msg.ends_with(" bytes")) << msg;
  EXPECT_EQ(read_file(stored(a)), std::string(1000, 'z'));
  EXPECT_EQ(read_file(task_path("T-001")), with_entry);

  // A deletion that fails leaves the bytes on disk and the task listing them.
  {
    // The hook stands in for the deletion and returns an errno value, so the removal sees a
    // refused unlink while the file stays untouched.
    mutation::ScopedRemoveHook hook([](const std::filesystem::path&) { return EACCES; });
    EXPECT_TRUE(has_text(error("task.attachment.remove", ids(id)), path_text(stored(a))));
  }
  EXPECT_EQ(read_file(stored(a)), std::string(1000, 'z'));
  // The task's creation and the add. Neither of the two failed removals may leave an entry.
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(read_file(task_path("T-001")), with_entry);
}

// Whichever step of a removal fails, the removal changes nothing: the task keeps its text and
// its rows, the bytes stay, and no audit entry is left. The stored file goes last, once the audit
// entry holding its bytes is stored.
TEST_F(AttachmentOpsTest, AFailedRemoveChangesNothing) {
  const json::Value a = add("f.bin", "bytes");
  const std::string id = a["id"].get<std::string>();
  const std::string with_entry = read_file(task_path("T-001"));
  // The hash that the index holds for the task's text before any removal is tried. The failed
  // removals must lead back to it.
  const std::string indexed = db("SELECT content_hash FROM tasks WHERE id = 'T-001'");
  auto exec = [&](std::string_view sql) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute_batch(sql).has_value()) << sql;
  };
  // One case stops the removal before the deletion, through a trigger on the audit table, the
  // other at the deletion itself, when the audit entry has already been stored and has to be
  // withdrawn.
  struct Case {
    std::string name;
    std::string trigger;  // SQL that makes a step fail, dropped afterwards
    bool deletion_fails;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the audit entry cannot be stored",
       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, "
       "'no entry'); END",
       false, "index error: no entry"},
      {"the stored file cannot be deleted", "", true, path_text(stored(a))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t audits = entries().size();
    if (!c.trigger.empty()) exec(c.trigger);
    {
      // Returns 0 for success or an errno value. Where the deletion is not meant to fail, the file
      // is really unlinked, so a removal that deleted it too early would lose the bytes and the
      // check below would notice.
      mutation::ScopedRemoveHook hook([&](const std::filesystem::path& p) {
        return c.deletion_fails ? EPERM : (::unlink(p.c_str()) == 0 ? 0 : errno);
      });
      const std::string msg = error("task.attachment.remove", ids(id));
      EXPECT_TRUE(has_text(msg, c.want));
      // Nor does its error claim a change.
      EXPECT_FALSE(has_text(msg, "written")) << msg;
      EXPECT_FALSE(has_text(msg, "was made")) << msg;
    }
    // Has to go before the next task.create, whose own audit entry the trigger would refuse as
    // well.
    if (!c.trigger.empty()) exec("DROP TRIGGER refuse");
    EXPECT_EQ(read_file(task_path("T-001")), with_entry);
    EXPECT_EQ(read_file(stored(a)), "bytes");
    EXPECT_EQ(entries().size(), audits);
    // Nor does the file history keep a row of a withdrawn entry.
    EXPECT_EQ(db("SELECT count(*) FROM audit_log_files WHERE audit_id NOT IN "
                 "(SELECT id FROM audit_log)"),
              "0");
    // A list the failure could not bring in step is worked off by the next change.
    ok("task.create", js(R"({"title": "next"})"));
    // Creating another task also brings in step what the failed removal left listed, so T-001 has
    // its earlier hash again and the list is gone.
    EXPECT_EQ(db("SELECT content_hash FROM tasks WHERE id = 'T-001'"), indexed);
    EXPECT_FALSE(std::filesystem::exists(root_ / ".corvane" / "pending-reindex"));
  }

  // The removal that goes through deletes the file only once its audit entry is stored.
  std::string stored_entries;
  {
    // Counts the entries from within the deletion, the moment when the order matters. Counting
    // after the operation would give 1 in either order.
    mutation::ScopedRemoveHook hook([&](const std::filesystem::path& p) {
      stored_entries =
          db("SELECT count(*) FROM audit_log WHERE op_name = 'task.attachment.remove'");
      return ::unlink(p.c_str()) == 0 ? 0 : errno;
    });
    ok("task.attachment.remove", ids(id));
  }
  // Exactly one: the entry of this removal is there before the file goes, and the failed attempts
  // above have left none.
  EXPECT_EQ(stored_entries, "1");
  EXPECT_FALSE(std::filesystem::exists(stored(a)));
  EXPECT_TRUE(listed().empty());
}

// A removal whose task rows the index refuses for now is made all the same: the task loses the
// entry, the stored file goes once the audit entry is stored, and the task's rows stay listed
// until a later change brings them in step.
TEST_F(AttachmentOpsTest, ARemoveWhoseRowsTheIndexRefusesIsMade) {
  // Here the index is the part that refuses, and unlike a refused audit entry this does not stop
  // the removal. The task file is what counts, and its rows can be built again from it later.
  const json::Value a = add("f.bin", "bytes");
  const std::size_t audits = entries().size();
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn()
                    .execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tasks BEGIN "
                                   "SELECT RAISE(ABORT, 'no rows'); END")
                    .has_value());
  }
  ok("task.attachment.remove", ids(a["id"].get<std::string>()));
  EXPECT_EQ(entries().size(), audits + 1);
  EXPECT_FALSE(has_text(read_file(task_path("T-001")), "f.bin"));
  EXPECT_FALSE(std::filesystem::exists(stored(a)));
  const std::filesystem::path pending = root_ / ".corvane" / "pending-reindex";
  // The list holds one path per line, relative to the project root. It is how a later change knows
  // which rows are out of date.
  EXPECT_TRUE(has_text(read_file(pending), "tasks/T-001.md\n"));
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute_batch("DROP TRIGGER refuse").has_value());
  }
  ok("task.create", js(R"({"title": "next"})"));
  // db() gives text values in quotes, as SQL literals, so the hash computed from the file needs
  // them too.
  EXPECT_EQ(db("SELECT content_hash FROM tasks WHERE id = 'T-001'"),
            "'" + index::content_hash(read_file(task_path("T-001"))) + "'");
  EXPECT_FALSE(std::filesystem::exists(pending));
}

// The stored file is written first, then the task file; whichever fails, and whether the stored
// file is in place by then or not, the add leaves the task as it was and no file behind.
TEST_F(AttachmentOpsTest, FailedAddLeavesNothingBehind) {
  const std::string before = read_file(task_path("T-001"));
  const std::filesystem::path pending = root_ / ".corvane" / "pending-reindex";
  // Builds hooks in which a rename fails with EROFS when its destination contains the given part,
  // and is carried out otherwise. The part is copied into the lambda because the hooks outlive
  // this call. The empty sleep keeps a retry from slowing the test.
  auto failing_rename = [](std::string part) {
    return store::AtomicWriteHooks{
        .rename = [part](const std::filesystem::path& from, const std::filesystem::path& to) {
          if (path_text(to).find(part) != std::string::npos) return EROFS;
          return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        },
        .sleep = [](std::chrono::milliseconds) {}};
  };
  // The cases fail at three points: the rename of the stored file, the list of pending changes,
  // and the rename of the task file. In the last one the stored file is already in place and has
  // to be taken away again.
  struct Case {
    std::string name;
    store::AtomicWriteHooks hooks;
    bool block_pending_list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the stored file", failing_rename("/attachments/"), false,
       path_text(attachments_dir()) + "/"},
      {"the list of pending changes, before anything is stored", {}, true, path_text(pending)},
      {"the task file, once the stored file is in place", failing_rename("/tasks/"), false,
       task_path_text("T-001")},
  };
  // Large enough to be written in several pieces.
  const std::string content = base64::encode(std::string(300'000, 'q'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder where the list of pending paths goes makes the task's write fail early.
    if (c.block_pending_list) std::filesystem::create_directories(pending / "x");
    {
      store::ScopedAtomicWriteHooks hooks(c.hooks);
      const std::string msg = error(
          "task.attachment.add",
          json::Value{{"task_id", "T-001"}, {"filename", "f.bin"}, {"content_base64", content}});
      EXPECT_TRUE(testing::starts_with(msg, "filesystem error at " + c.want)) << msg;
    }
    // Clears the blocking folder, or a list left by the failed write, so that the next case starts
    // without either.
    std::filesystem::remove_all(pending);
    EXPECT_EQ(read_file(task_path("T-001")), before);
    // With the add withdrawn, neither folder may hold anything but task files: a leftover f.bin or
    // a temporary file would have another extension. The attachments folder itself may exist, as
    // long as it is empty.
    for (const auto& folder : {attachments_dir(), root_ / "tasks"}) {
      if (!std::filesystem::exists(folder)) continue;
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        EXPECT_TRUE(e.path().extension() == ".md") << path_text(e.path());
      }
    }
    EXPECT_EQ(entries().size(), 1u);
  }
}

// When the task file is renamed into place and names the stored file, that file is already in
// place whole, with no temporary file left beside it.
TEST_F(AttachmentOpsTest, TheStoredFileIsInPlaceBeforeTheTaskNamesIt) {
  // Large enough to be written in several pieces.
  const std::string bytes(300'000, 'q');
  // Name and size of each file in the attachments folder, noted just before the task file is
  // renamed into place. A temporary file would show as an extra element, and a partly written one
  // as a wrong size.
  std::vector<std::pair<std::string, std::uintmax_t>> at_task_rename;
  int task_renames = 0;
  store::ScopedAtomicWriteHooks hooks(store::AtomicWriteHooks{
      .rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
        if (path_text(to).ends_with("/tasks/T-001.md")) {
          ++task_renames;
          if (std::filesystem::exists(attachments_dir())) {
            for (const auto& e : std::filesystem::directory_iterator(attachments_dir())) {
              at_task_rename.emplace_back(path_text(e.path().filename()), e.file_size());
            }
          }
        }
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      .sleep = [](std::chrono::milliseconds) {}});
  const json::Value a = add("f.bin", bytes);
  // Makes sure that the hook saw the task's rename, and that there was a single one; otherwise the
  // list compared below would not describe that one moment.
  EXPECT_EQ(task_renames, 1);
  EXPECT_EQ(at_task_rename, (std::vector<std::pair<std::string, std::uintmax_t>>{
                                {path_text(stored(a).filename()), bytes.size()}}));
}

// A preview reports no changes for these operations, even with an input that would succeed, and it
// must leave the task file, the stored file and the folder as they were.
TEST_F(AttachmentOpsTest, PreviewsAreEmptyAndWriteNothing) {
  const json::Value a = add("f", "bytes");
  const std::string before = read_file(task_path("T-001"));
  EXPECT_TRUE(preview("task.attachment.add", json::Value{{"task_id", "T-001"},
                                                          {"filename", "g"},
                                                          {"content_base64", "eA=="}})
                  .changes.empty());
  EXPECT_TRUE(preview("task.attachment.remove", ids(a["id"].get<std::string>())).changes.empty());
  EXPECT_EQ(read_file(task_path("T-001")), before);
  EXPECT_EQ(read_file(stored(a)), "bytes");
  EXPECT_EQ(listed().size(), 1u);
  // The distance to the end iterator is the number of directory entries: the file of "f" alone,
  // with none for the previewed "g".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(attachments_dir()),
                          std::filesystem::directory_iterator()),
            1);
}

// Two runs with the same key "k" and the same input. The second must return the first one's
// output: an add that really ran again would generate a new id, so equal outputs and a single
// listed entry show a replay.
TEST_F(AttachmentOpsTest, IdempotentReplayAddsOnce) {
  const json::Value in{{"task_id", "T-001"}, {"filename", "f"}, {"content_base64", "eA=="}};
  auto first = run("task.attachment.add", in, RunOptions{"k", false});
  auto again = run("task.attachment.add", in, RunOptions{"k", false});
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->mutating()->output, again->mutating()->output);
  EXPECT_EQ(listed().size(), 1u);
}

}  // namespace
}  // namespace corvane
