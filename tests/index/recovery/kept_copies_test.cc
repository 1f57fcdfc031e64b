/*
 * Checks how copies of a damaged index are counted in a folder and how the total is put into
 * words. The first test fills a new folder for each case, opens it and compares the count and the
 * bytes with those wanted. The second hands made-up totals to the wording and touches no disk.
 */
#include "index/recovery/kept_copies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::index::recovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCopy = "index.db.damaged-20250301T090000Z";

std::string named(std::string_view suffix) { return std::string(kCopy) + std::string(suffix); }

// What `.corvane` keeps is counted by the names copies and logs set aside take: a copy with its
// side files once, a log with no copy beside it once, and nothing else that lies there.
TEST(KeptCopiesTest, WhatDataFolderKeepsIsCountedOncePerCopyWithItsSideFiles) {
  enum class Kind { File, Folder, Link };
  // `bytes` matters for a File only: a Folder is made empty and a Link points at a file made
  // outside the counted folder.
  struct Entry {
    std::string name;
    Kind kind;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    KeptTotal want;
  };
  // Sizes differ within most cases so that a wrong sum tells which file was missed or added. A
  // copy with side files gives 100 + 30 + 7 + 5 = 142 for one copy. The numbered case has two
  // copies, one with its log, and two lone logs: 10 + 20 + 3 + 4 + 5 = 42 for four. In the last
  // case the folder at "-4" is no copy, so the log beside it counts by itself, with 9 bytes.
  const Case cases[] = {
      {"nothing", {}, {0, 0}},
      {"a copy with its side files",
       {{named(""), Kind::File, 100},
        {named("-wal"), Kind::File, 30},
        {named("-shm"), Kind::File, 7},
        {named("-journal"), Kind::File, 5}},
       {1, 142}},
      {"a log set aside", {{named("-wal"), Kind::File, 40}}, {1, 40}},
      {"numbered copies and logs set aside",
       {{named(""), Kind::File, 10},
        {named("-2"), Kind::File, 20},
        {named("-2-wal"), Kind::File, 3},
        {named("-17-wal"), Kind::File, 4},
        {"index.db.damaged-20250302T000000Z-wal", Kind::File, 5}},
       {4, 42}},
      {"a map or a journal alone",
       {{named("-shm"), Kind::File, 7}, {named("-journal"), Kind::File, 5}},
       {0, 0}},
      {"names that only look like a copy's",
       {{"index.db.damaged-notes", Kind::File, 1},
        {named("-x"), Kind::File, 1},
        {named("-0"), Kind::File, 1},
        {named("-wal-wal"), Kind::File, 1},
        {"index.db", Kind::File, 1},
        {"index.db-wal", Kind::File, 1},
        {"index.db.fresh", Kind::File, 1},
        {"index.db.copies", Kind::File, 1}},
       {0, 0}},
      {"a folder or a link at a copy's name",
       {{named(""), Kind::Folder, 0},
        {named("-2"), Kind::Link, 0},
        {named("-3-wal"), Kind::Link, 0},
        {named("-4"), Kind::Folder, 0},
        {named("-4-wal"), Kind::File, 9}},
       {1, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path data = dir.path() / ".corvane";
    fs::create_directory(data);
    // The links' target has 50 bytes, so a count that followed a link would show in the total.
    dir.write("elsewhere", std::string(50, 'e'));
    for (const Entry& e : c.entries) {
      switch (e.kind) {
        case Kind::File:
          std::ofstream(data / e.name, std::ios::binary) << std::string(e.bytes, 'x');
          break;
        case Kind::Folder:
          fs::create_directory(data / e.name);
          break;
        case Kind::Link:
          fs::create_symlink(dir.path() / "elsewhere", data / e.name);
          break;
      }
    }
    auto held = store::RootDir::open(data);
    ASSERT_TRUE(held.has_value());
    const KeptTotal got = count_kept(*held);
    EXPECT_EQ(got.copies, c.want.copies);
    EXPECT_EQ(got.bytes, c.want.bytes);
  }
}

TEST(KeptCopiesTest, TheWordsOfWhatIsKeptGiveTheCountAndTheSize) {
  struct Case {
    KeptTotal total;
    const char* want;
  };
  // Sizes below 1024 stay in bytes, and 1023 is the last of them; 1536 is 1.5 times 1024. "in all"
  // appears only with more than one copy. The `ull` keeps 5 << 29, which is 2.5 times 2^30, from
  // overflowing an int.
  const Case cases[] = {
      {{1, 0}, "now keeps 1 copy of the index, 0 bytes"},
      {{1, 1}, "now keeps 1 copy of the index, 1 byte"},
      {{2, 1023}, "now keeps 2 copies of the index, 1023 bytes in all"},
      {{3, 1536}, "now keeps 3 copies of the index, 1.5 KiB in all"},
      {{20, 164ull << 20}, "now keeps 20 copies of the index, 164.0 MiB in all"},
      {{1, 5ull << 29}, "now keeps 1 copy of the index, 2.5 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(kept_total_text("/p/.corvane", c.total), fmt::format("/p/.corvane {}", c.want));
  }
}

}  // namespace
}  // namespace corvane::index::recovery
