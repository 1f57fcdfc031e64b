// The rebuild of an index whose history pages are damaged (`index.rebuild` taking the rebuild in a
// fresh file, which carries the audit log and the idempotency keys over), on a generated project:
//
//   corvane_bench_history prepare DIR TASKS DOCS ENTRIES KEYS
//       writes a generated project into DIR/project, indexes it and stores ENTRIES audit rows
//       and KEYS idempotency keys in its index, as the runner would have recorded them
//   corvane_bench_history run DIR SHAPE [SEED]
//       copies DIR/project to DIR/run, damages the pages of its history as SHAPE says, and runs
//       `index.rebuild` on it through the runner, timed; then reads the damaged file the way a
//       plain reader does, one row number at a time up to the largest, and prints what that
//       reader reads against what the rebuild kept, the rebuild's notice, its wall and CPU time
//       (user and system; the opening before it apart), and the process's largest resident size.
//       Under callgrind (--instr-atstart=no) only the rebuild is measured.
//
// Shapes: "view" (no damage; a view another program makes while the index is open sends the
// rebuild to a fresh file),
// "random" (pages of both tables and their indexes overwritten with random bytes, whole or in
// part, from SEED), "later-copy" and "earlier-copy" (a leaf of each table overwritten by a copy
// of a later or an earlier leaf, the leaf after it unreadable), "doubling" (the leaves that a scan
// stepping at growing distances past an unreadable leaf lands on, with readable leaves between),
// "interior" (a page between the leaves and the root of each table), "index" (pages of the
// tables' indexes) and "leaf" (one leaf of each table unreadable). Crafted shapes, each with the
// view of "view" that sends the rebuild to a fresh file: "reserved-32" and "reserved-255" (the
// bytes reserved at the end of each page, offset 20 of the header), "log-page-size" (a -wal of
// another page size, one frame past the file's end), "log-commit" (a -wal whose one frame, a
// copy of a leaf of the keys, says the database has 2^32 - 1 pages), "log-page-max" (a -wal with
// frames for pages 2^32 - 1 and 2^31 - 1), "index-bytes" (8 random bytes in a page of the keys'
// index, from SEED) and "index-loop" (every leaf of the log's identifier index rewritten with
// entries whose overflow chains lead back to themselves).

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/blake3.h"
#include "common/diag.h"
#include "gen_project.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "ops/index_repair.h"
#include "ops/registry.h"
#include "ops/runner.h"
#include "project/project.h"
#include "raw_floor.h"
#include "store/paths.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::must;

[[noreturn]] void fail(std::string_view message) {
  std::fprintf(stderr, "corvane_bench_history: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::exit(1);
}

std::size_t count_arg(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') fail(fmt::format("not a count: {}", text));
  return static_cast<std::size_t>(n);
}

sqlite3* open_db(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fail(fmt::format("open {}", path_text(path)));
  }
  return db;
}

void exec(sqlite3* db, std::string_view sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fail(fmt::format("{}: {}", sql, err != nullptr ? err : "?"));
  }
}

// The pages of one table's b-tree and of its indexes, by kind, in the order of the tree.
struct TablePages {
  std::vector<std::int64_t> leaves;
  std::vector<std::int64_t> interiors;  // without the root
  std::vector<std::int64_t> index_pages;
  std::vector<std::int64_t> overflow;
};

TablePages table_pages(sqlite3* db, std::string_view table) {
  TablePages out;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = fmt::format(
      "SELECT pageno, pagetype, name = '{0}', path FROM dbstat WHERE name IN (SELECT name FROM "
      "sqlite_master WHERE tbl_name = '{0}' AND type IN ('table', 'index')) ORDER BY name = '{0}' "
      "DESC, path",
      table);
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::int64_t page = sqlite3_column_int64(stmt, 0);
    const std::string_view type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    const bool own = sqlite3_column_int(stmt, 2) != 0;
    const std::string_view path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    if (!own) {
      if (type != "overflow") out.index_pages.push_back(page);
    } else if (type == "leaf") {
      out.leaves.push_back(page);
    } else if (type == "internal" && path != "/") {
      out.interiors.push_back(page);
    } else if (type == "overflow") {
      out.overflow.push_back(page);
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

std::int64_t page_size_of(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const std::int64_t size = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return size;
}

int prepare(const fs::path& dir, std::size_t tasks, std::size_t docs, std::size_t entries,
            std::size_t keys) {
  const fs::path root = dir / "project";
  fs::remove_all(root);
  bench::ProjectShape shape;
  shape.tasks = tasks;
  shape.docs = docs;
  Project project = bench::generate_project(root, shape);
  auto index = must(index::IndexHandle::open_for_project(root));
  must(index::rebuild_all(index, project));
  bench::insert_audit_rows(index, project, shape, entries);
  {
    auto lock = must(index.lock());
    auto& conn = lock.conn();
    must(conn.execute_batch("BEGIN IMMEDIATE"));
    auto insert = must(conn.prepare(
        "INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, timestamp) "
        "VALUES (?1, 'task.update', ?2, ?3, '2025-01-01T00:00:00+00:00')"));
    for (std::size_t i = 0; i < keys; ++i) {
      const std::string result = fmt::format(
          R"({{"kind":"mutating","output":{{"id":"T-{:05}","title":"{}"}},"audit_id":"{}"}})", i,
          std::string(100 + i % 400, 'r'), i);
      must(insert.execute(fmt::format("key-{:06}", i), blake3::hash_hex(result),
                          index::sqlite::Blob{result}));
    }
    must(conn.execute_batch("COMMIT"));
    must(conn.checkpoint("TRUNCATE"));
  }
  return 0;
}

// A database file whose pages are read and overwritten in place.
class PageFile {
 public:
  PageFile(const fs::path& path, std::int64_t page_size)
      : file_(path, std::ios::in | std::ios::out | std::ios::binary), page_size_(page_size) {}

  std::int64_t page_size() const { return page_size_; }

  std::string page(std::int64_t number) {
    std::string bytes(static_cast<std::size_t>(page_size_), '\0');
    file_.seekg((number - 1) * page_size_);
    file_.read(bytes.data(), page_size_);
    return bytes;
  }

  // Overwrites page `number` (counted from 1) with `bytes` from `offset` within it.
  void put(std::int64_t number, std::size_t offset, std::string_view bytes) {
    file_.seekp((number - 1) * page_size_ + static_cast<std::int64_t>(offset));
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::fstream file_;
  std::int64_t page_size_;
};

// The row number of the first cell of the table leaf `page`.
std::int64_t first_row(PageFile& file, std::int64_t page) {
  const std::string bytes = file.page(page);
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  std::size_t at = std::size_t{byte(8)} << 8 | byte(9);
  std::uint64_t value = 0;
  for (int field = 0; field < 2; ++field) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
      const unsigned char b = byte(at++);
      if (i == 8) {
        value = value << 8 | b;
        break;
      }
      value = value << 7 | (b & 0x7fU);
      if ((b & 0x80U) == 0) break;
    }
  }
  return static_cast<std::int64_t>(value);
}

std::string big_endian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A write-ahead log of pages of `page_size` bytes holding `frames` (page number, database size
// after a commit or 0, content), its salts and checksums as SQLite writes them.
std::string log_bytes(std::uint32_t page_size,
                      const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>& frames) {
  const auto add = [](std::string_view bytes, std::uint32_t& s0, std::uint32_t& s1) {
    const auto word = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      s0 += word(i) + s1;
      s1 += word(i + 4) + s0;
    }
  };
  // Big-endian checksums (the magic number's lowest bit set).
  std::string out = big_endian(0x377f0683) + big_endian(3007000) + big_endian(page_size) +
                    big_endian(0) + big_endian(0x11111111) + big_endian(0x22222222);
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  add(out, s0, s1);
  out += big_endian(s0) + big_endian(s1);
  for (const auto& [page, commit, content] : frames) {
    std::string body = content;
    body.resize(page_size, '\0');
    const std::string head = big_endian(page) + big_endian(commit);
    add(head, s0, s1);
    add(body, s0, s1);
    out += head + big_endian(0x11111111) + big_endian(0x22222222) + big_endian(s0) +
           big_endian(s1) + body;
  }
  return out;
}

// Rewrites the index leaf `page` with entries whose payloads claim to run on over overflow pages,
// the first of which leads back to itself: as many entries as fit, each the part a page keeps of
// such a payload (a record header, then zeros) and the first overflow page's number.
void looping_entries(PageFile& file, std::int64_t page, std::int64_t loop_page) {
  const auto usable = static_cast<std::uint64_t>(file.page_size());
  const std::uint64_t smallest = (usable - 12) * 32 / 255 - 23;
  // A payload whose part kept on the page is the smallest, of about half the file.
  const std::uint64_t size = smallest + (usable - 4) * 1000;
  std::string varint;
  for (std::uint64_t v = size; v != 0; v >>= 7) varint.insert(varint.begin(), static_cast<char>(v & 0x7f));
  for (std::size_t i = 0; i + 1 < varint.size(); ++i) varint[i] = static_cast<char>(varint[i] | 0x80);
  const std::string cell = varint + std::string(1, '\x03') + std::string("\x0d\x01", 2) +
                           std::string(smallest - 3, '\0') +
                           big_endian(static_cast<std::uint32_t>(loop_page));
  std::string bytes(static_cast<std::size_t>(file.page_size()), '\0');
  bytes[0] = '\x0a';
  std::size_t cells = 0;
  std::size_t end = bytes.size();
  while (8 + 2 * (cells + 1) + cell.size() <= end) {
    end -= cell.size();
    bytes.replace(end, cell.size(), cell);
    bytes[8 + 2 * cells] = static_cast<char>(end >> 8);
    bytes[9 + 2 * cells] = static_cast<char>(end);
    ++cells;
  }
  bytes[3] = static_cast<char>(cells >> 8);
  bytes[4] = static_cast<char>(cells);
  bytes[5] = static_cast<char>(end >> 8);
  bytes[6] = static_cast<char>(end);
  file.put(page, 0, bytes);
  file.put(loop_page, 0, big_endian(static_cast<std::uint32_t>(loop_page)));
}

// Damages the pages of `table` in `file` as `shape` says.
void damage(PageFile& file, const TablePages& pages, std::string_view shape, std::mt19937_64& rng) {
  const std::int64_t page_size = file.page_size();
  const std::string unreadable(1, '\0');
  const auto leaf = [&](std::size_t i) {
    return pages.leaves[std::min(i, pages.leaves.size() - 1)];
  };
  const std::size_t middle = pages.leaves.size() / 2;
  if (shape == "leaf") {
    file.put(leaf(middle), 0, unreadable);
  } else if (shape == "later-copy" || shape == "earlier-copy") {
    const std::size_t from = shape == "later-copy" ? middle + 5 : middle - 5;
    file.put(leaf(middle), 0, file.page(leaf(from)));
    file.put(leaf(middle + 1), 0, unreadable);
  } else if (shape == "doubling") {
    // Past an unreadable leaf the scan seeked 1, 2, 4, 8 ... row numbers on: the leaves holding
    // those rows (a leaf holds several rows, so the first steps land on the next leaves).
    std::vector<std::int64_t> firsts;
    for (std::int64_t page : pages.leaves) firsts.push_back(first_row(file, page));
    const std::int64_t after = firsts[middle];
    for (std::int64_t reach = 0; after + reach <= firsts.back(); reach = reach * 2 + 1) {
      const auto at = std::ranges::upper_bound(firsts, after + reach) - firsts.begin() - 1;
      file.put(pages.leaves[static_cast<std::size_t>(at)], 0, unreadable);
    }
  } else if (shape == "interior") {
    if (!pages.interiors.empty()) {
      file.put(pages.interiors[pages.interiors.size() / 2], 0, unreadable);
    }
  } else if (shape == "index") {
    for (std::size_t i = 0; i < pages.index_pages.size(); i += 7) {
      file.put(pages.index_pages[i], 0, unreadable);
    }
  } else if (shape == "random") {
    std::vector<std::int64_t> all = pages.leaves;
    all.insert(all.end(), pages.interiors.begin(), pages.interiors.end());
    all.insert(all.end(), pages.index_pages.begin(), pages.index_pages.end());
    all.insert(all.end(), pages.overflow.begin(), pages.overflow.end());
    const std::size_t count = 1 + all.size() / 50;
    for (std::size_t n = 0; n < count; ++n) {
      const std::int64_t page = all[rng() % all.size()];
      std::string bytes(static_cast<std::size_t>(page_size), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const std::size_t from = rng() % 2 == 0 ? 0 : rng() % static_cast<std::size_t>(page_size);
      const std::size_t length =
          from == 0 ? bytes.size() : std::min<std::size_t>(1 + rng() % 64, bytes.size() - from);
      file.put(page, from, std::string_view(bytes).substr(0, length));
    }
  } else if (shape == "index-bytes") {
    const std::int64_t page = pages.index_pages[rng() % pages.index_pages.size()];
    std::string bytes(8, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    file.put(page, rng() % static_cast<std::size_t>(page_size - 8), bytes);
  } else if (shape == "reserved-32" || shape == "reserved-255") {
    file.put(1, 20, shape == "reserved-32" ? "\x20" : "\xff");
  }
}

constexpr std::string_view kCraftedShapes[] = {"reserved-32", "reserved-255", "log-page-size",
                                               "log-commit",  "log-page-max", "index-bytes",
                                               "index-loop"};

bool crafted(std::string_view shape) {
  return std::ranges::find(kCraftedShapes, shape) != std::end(kCraftedShapes);
}

bool known_shape(std::string_view shape) {
  for (std::string_view s : {"view", "leaf", "later-copy", "earlier-copy", "doubling", "interior",
                             "index", "random"}) {
    if (s == shape) return true;
  }
  return crafted(shape);
}

// What a plain reader reads of `table` in the damaged file: each row number up to `last`, the
// rows that read and have the types the program writes; their first column.
std::set<std::string> read_row_by_row(const fs::path& db_path, std::string_view table,
                                      std::string_view columns, std::string_view types,
                                      std::int64_t last) {
  sqlite3* db = open_db(db_path);
  sqlite3_stmt* stmt = nullptr;
  const std::string sql =
      fmt::format("SELECT {}, {} FROM {} WHERE rowid = ?1", columns, types, table);
  std::set<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    for (std::int64_t row = 1; row <= last; ++row) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, row);
      if (sqlite3_step(stmt) != SQLITE_ROW) continue;
      if (sqlite3_column_int(stmt, sqlite3_column_count(stmt) - 1) == 0) continue;
      out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::set<std::string> kept_values(const index::IndexHandle& index, std::string_view sql) {
  auto lock = must(index.lock());
  auto stmt = must(lock.conn().prepare(sql));
  std::set<std::string> out;
  while (must(stmt.step())) out.emplace(stmt.column_text(0));
  return out;
}

constexpr std::string_view kAuditTypes =
    "typeof(id) = 'text' AND typeof(op_name) = 'text' AND typeof(actor) = 'text' AND "
    "typeof(params_hash) = 'text' AND typeof(timestamp) = 'text' AND "
    "typeof(files_changed) = 'text' AND typeof(undo_data) IN ('blob', 'null')";
constexpr std::string_view kKeyTypes =
    "typeof(key) = 'text' AND typeof(op_name) = 'text' AND typeof(result_hash) = 'text' AND "
    "typeof(result_blob) IN ('blob', 'null') AND typeof(timestamp) = 'text'";

int run(const fs::path& dir, std::string_view shape, std::uint64_t seed) {
  const fs::path work = dir / "run";
  fs::remove_all(work);
  fs::copy(dir / "project", work, fs::copy_options::recursive);
  const fs::path db_path = work / ".corvane" / "index.db";
  std::int64_t last_entry = 0;
  std::int64_t last_key = 0;
  {
    sqlite3* db = open_db(db_path);
    const std::int64_t page_size = page_size_of(db);
    const TablePages audit = table_pages(db, "audit_log");
    const TablePages keys = table_pages(db, "idempotency_keys");
    std::vector<std::int64_t> audit_id_index_leaves;
    {
      sqlite3_stmt* leaves = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_audit_log_1' AND "
                         "pagetype = 'leaf'",
                         -1, &leaves, nullptr);
      while (sqlite3_step(leaves) == SQLITE_ROW) {
        audit_id_index_leaves.push_back(sqlite3_column_int64(leaves, 0));
      }
      sqlite3_finalize(leaves);
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT max(rowid) FROM audit_log), (SELECT max(rowid) FROM "
                       "idempotency_keys)",
                       -1, &stmt, nullptr);
    sqlite3_step(stmt);
    last_entry = sqlite3_column_int64(stmt, 0);
    last_key = sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    if (!known_shape(shape)) fail(fmt::format("no such shape: {}", shape));
    PageFile file(db_path, page_size);
    std::mt19937_64 rng(seed);
    if (shape == "index-bytes" || shape.starts_with("reserved")) {
      damage(file, keys, shape, rng);
    } else if (shape == "index-loop") {
      // The entries lead to the last leaf, which leads back to itself.
      for (std::size_t i = 0; i + 1 < audit_id_index_leaves.size(); ++i) {
        looping_entries(file, audit_id_index_leaves[i], audit_id_index_leaves.back());
      }
    } else if (!crafted(shape)) {
      damage(file, audit, shape, rng);
      damage(file, keys, shape, rng);
    }
    const auto pages = static_cast<std::uint32_t>(fs::file_size(db_path) / page_size);
    const auto size = static_cast<std::uint32_t>(page_size);
    std::string log;
    if (shape == "log-page-size") {
      const std::uint32_t other = size == 1024 ? 2048 : 1024;
      log = log_bytes(other, {{pages + 1, pages + 1, std::string()}});
    } else if (shape == "log-commit") {
      log = log_bytes(size, {{static_cast<std::uint32_t>(keys.leaves.at(0)), UINT32_MAX,
                              file.page(keys.leaves.at(0))}});
    } else if (shape == "log-page-max") {
      log = log_bytes(size, {{UINT32_MAX, 0, std::string()}, {0x7fffffff, pages, std::string()}});
    }
    if (!log.empty()) {
      std::ofstream out(db_path.native() + "-wal", std::ios::binary | std::ios::trunc);
      out.write(log.data(), static_cast<std::streamsize>(log.size()));
    }
  }
  const fs::path damaged_copy = dir / "damaged.db";
  fs::copy_file(db_path, damaged_copy, fs::copy_options::overwrite_existing);
  if (fs::exists(db_path.native() + "-wal")) {
    fs::copy_file(db_path.native() + "-wal", damaged_copy.native() + "-wal",
                  fs::copy_options::overwrite_existing);
  }

  // The process's CPU time so far, user and system: a rebuild waiting on a loaded machine's disk
  // or cores takes longer in wall time alone.
  const auto cpu_seconds = [] {
    struct rusage now {};
    ::getrusage(RUSAGE_SELF, &now);
    const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(now.ru_utime) + secs(now.ru_stime);
  };
  const double open_cpu_start = cpu_seconds();
  const auto open_start = Clock::now();
  auto project = must(Project::load(work));
  auto opened = must(repair::open_repaired(project));
  const OpContext ctx{Actor::cli(), std::move(project), std::move(opened.index)};
  if (shape == "view" || crafted(shape)) {
    // Made while the index is open, as by another program: the next write meets it.
    auto lock = must(ctx.index.lock());
    must(lock.conn().execute_batch("CREATE VIEW other_program AS SELECT 1"));
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();
  const double open_cpu = cpu_seconds() - open_cpu_start;
  const OperationRegistry registry = registry::build_registry();
  diag::ScopedCapture events;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  CALLGRIND_START_INSTRUMENTATION;
  auto rebuilt =
      runner::run_operation(ctx, registry, "index.rebuild", json::Value::object(), RunOptions{});
  CALLGRIND_STOP_INSTRUMENTATION;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  // The largest resident size up to here: the opening and the rebuild, before the reader.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  if (!rebuilt) fail(rebuilt.error().to_string());
  std::string notice;
  for (const diag::Event& e : events.events()) {
    if (e.message.find("rebuilt it from the project files") != std::string::npos) {
      notice = e.message;
    }
  }
  const std::set<std::string> kept_entries = kept_values(ctx.index, "SELECT id FROM audit_log");
  // A key whose result was left behind keeps a row without its operation: no row carried.
  const std::set<std::string> kept_keys =
      kept_values(ctx.index, "SELECT key FROM idempotency_keys WHERE op_name <> ''");
  const std::set<std::string> read_entries =
      read_row_by_row(damaged_copy, "audit_log", "id", kAuditTypes, last_entry);
  const std::set<std::string> read_keys =
      read_row_by_row(damaged_copy, "idempotency_keys", "key", kKeyTypes, last_key);
  const auto missing = [](const std::set<std::string>& read, const std::set<std::string>& kept) {
    return std::ranges::count_if(read, [&](const std::string& v) { return !kept.contains(v); });
  };
  // The rebuild's own entry is not of the history carried.
  fmt::print(
      "shape {} seed {}: entries {} of {} read by the reader kept ({} kept in all, of {}), keys {} "
      "of {} kept ({} in all, of {}); rebuild {:.2f} s ({:.2f} s CPU), opening {:.2f} s ({:.2f} s "
      "CPU), max RSS {} MiB\n  notice: {}\n",
      shape, seed,
      read_entries.size() - static_cast<std::size_t>(missing(read_entries, kept_entries)),
      read_entries.size(), kept_entries.size() - 1, last_entry,
      read_keys.size() - static_cast<std::size_t>(missing(read_keys, kept_keys)), read_keys.size(),
      kept_keys.size(), last_key, seconds, cpu, open_seconds, open_cpu, usage.ru_maxrss / 1024,
      notice);
  for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(damaged_copy.native() + std::string(suffix));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite takes the program's process-wide settings only from its first connection, as in the
  // programs; this tool opens databases of its own too.
  (void)must(index::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE));
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "prepare") {
    return prepare(fs::path(args[1]), count_arg(argv[3]), count_arg(argv[4]), count_arg(argv[5]),
                   count_arg(argv[6]));
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "run") {
    return run(fs::path(args[1]), args[2], args.size() == 4 ? count_arg(argv[4]) : 1);
  }
  fail("usage: prepare DIR TASKS DOCS ENTRIES KEYS | run DIR SHAPE [SEED]");
}
