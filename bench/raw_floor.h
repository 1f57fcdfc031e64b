#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "index/sqlite.h"

namespace corvane::bench {

// Prints the error and aborts: a benchmark cannot go on without what failed.
[[noreturn]] void die(const OpError& e);

template <class T>
T must(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

inline void must(const Status& s) {
  if (!s) die(s.error());
}

// The rows of an index and the files they came from, read once so that the floor below can put
// them back without working anything out.
struct IndexRows {
  using Cell = std::variant<std::monostate, std::int64_t, std::string>;
  struct Table {
    std::string insert_sql;
    std::vector<std::vector<Cell>> rows;
  };
  std::vector<Table> tables;
  std::vector<std::filesystem::path> files;
};

// Reads every row of the index tables and lists the Markdown files of the project at `root`.
// Aborts on a failure.
IndexRows snapshot_index(index::sqlite::Connection& conn, const std::filesystem::path& root);

// The least work that yields the same rows: read every file, clear the tables and insert the
// rows already known, one prepared plain INSERT per table, in one transaction. No parsing, no
// hashing, no per-file deletes or upserts. Aborts on a failure.
void raw_floor(index::sqlite::Connection& conn, const IndexRows& rows);

}  // namespace corvane::bench
