// Feeds arbitrary bytes to the search query parser and runs the query on a small index: every
// query the user can type must either find hits or be refused for an operator word, never make
// the full-text engine fail on text the parser let through.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "index/index_db.h"
#include "index/indexer.h"
#include "search/parser.h"
#include "search/search.h"

namespace {

std::optional<corvane::index::IndexHandle> g_index;
std::filesystem::path g_dir;

void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Bare upper-case words the full-text language reads as operators (the search drops NUL bytes
// first); a query that holds one may be refused, as the search reports.
bool has_operator_word(const corvane::search::parser::SearchQuery& query) {
  for (std::string w : query.words) {
    std::erase(w, '\0');
    if (w == "AND" || w == "OR" || w == "NOT" || w == "NEAR") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/corvane-search-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) fail("mkdtemp", dir);
  g_dir = dir;
  std::atexit([] {
    g_index.reset();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  auto handle = corvane::index::IndexHandle::open(g_dir / "index.db");
  if (!handle) fail("open index", handle.error().to_string());
  g_index.emplace(std::move(*handle));
  auto lock = g_index->lock();
  if (!lock) fail("lock index", lock.error().to_string());

  corvane::TaskFile task;
  task.metadata.id = corvane::EntityId("T-1");
  task.metadata.title = "Login form \xC3\xA9t\xC3\xA9 breaks";
  task.metadata.tags = {"ui", "Urgent"};
  task.body =
      "The login page \xE2\x80\x94 on \xC3\x9C"
      "bung day \xF0\x9F\x98\x80 \"quoted\" text.\n";
  auto ok = corvane::index::write_task_rows(lock->conn(), "Proj", g_dir / "tasks" / "T-1.md",
                                              task, corvane::index::FileStamp{1, 0}, "hash",
                                              "2024-01-01T00:00:00+00:00");
  if (!ok) fail("index task", ok.error().to_string());
  ok = lock->conn().execute_batch(
      "INSERT INTO docs (path, project, title, body, created_at, updated_at, content_hash) VALUES "
      "('/d/guide.md', 'Proj', 'Guide', "
      "'Ma\xC3\x9F and STRASSE \xE2\x84\xAA login \xC4\xB0stanbul', "
      "NULL, '2024-01-01T00:00:00+00:00', 'hash')");
  if (!ok) fail("index document", ok.error().to_string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto query = corvane::search::parser::parse_query(text);
  (void)corvane::search::match_expression(query);
  (void)corvane::search::merge_filters({}, query);

  auto lock = g_index->lock();
  if (!lock) fail("lock index", lock.error().to_string());
  auto hits = corvane::search::run_search(lock->conn(), text, {}, {});
  if (!hits && !has_operator_word(query)) fail("search failed", hits.error().to_string());
  if (hits) {
    for (const auto& hit : *hits) (void)hit.serialize();
  }
  return 0;
}
