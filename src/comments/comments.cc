#include "comments/comments.h"

#include "common/unicode.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::comments {

std::filesystem::path comments_file_path(const std::filesystem::path& root, const EntityId& task_id) {
  return root / ".corvane" / "comments" / fmt::format("{}.jsonl", task_id.str());
}

namespace {

// The comments file's path, provided no link on the way leads out of the project: a cloned
// repository could carry `.corvane/comments` or a comments file leading anywhere.
Result<std::filesystem::path> resolved_file_path(const std::filesystem::path& root,
                                                 const EntityId& task_id) {
  const std::filesystem::path path = comments_file_path(root, task_id);
  const std::filesystem::path rel = comments_file_path({}, task_id);
  auto inside = store::resolve_under_root(root, rel);
  if (!inside) {
    // A refusal of the file itself names it as the callers know it.
    const IoError* cause = inside.error().cause();
    if (cause == nullptr || inside.error().path() != path_text(rel)) {
      return std::unexpected(std::move(inside.error()));
    }
    return std::unexpected(OpError::fs(path, *cause));
  }
  return path;
}

}  // namespace

Result<std::vector<Comment>> load_comments(const std::filesystem::path& root,
                                           const EntityId& task_id) {
  auto resolved = resolved_file_path(root, task_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path& path = *resolved;
  if (!store::exists(path)) return std::vector<Comment>{};
  auto bytes = store::read_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_comments(path, *bytes);
}

Result<std::vector<Comment>> parse_comments(const std::filesystem::path& path,
                                            std::string_view bytes) {
  if (!unicode::is_valid_utf8(bytes)) {
    return std::unexpected(OpError::fs(
        path, IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  std::vector<Comment> out;
  std::string_view rest = bytes;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++line_no;
    if (unicode::trim_white_space(line).empty()) continue;
    auto c = record::from_text<Comment>(line);
    if (!c) {
      return std::unexpected(OpError::parse(path, fmt::format("line {}: {}", line_no, c.error().to_string())));
    }
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::optional<std::string>> read_comments_file(const std::filesystem::path& root,
                                                      const EntityId& task_id) {
  auto resolved = resolved_file_path(root, task_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path& path = *resolved;
  if (!store::exists(path)) return std::optional<std::string>{};
  auto bytes = store::read_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// The years the RFC 3339 readers take back.
bool has_four_digit_year(const Instant& t) {
  const int year = t.date().year;
  return year >= 0 && year <= 9999;
}

}  // namespace

Result<std::filesystem::path> save_comments(const std::filesystem::path& root,
                                            const EntityId& task_id,
                                            const std::vector<Comment>& list) {
  auto resolved = resolved_file_path(root, task_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path& path = *resolved;
  if (auto ok = store::create_dirs(path.parent_path()); !ok) return std::unexpected(ok.error());
  std::string content;
  for (const auto& c : list) {
    // Written in another form, such an instant would make the whole file unreadable.
    if (!has_four_digit_year(c.created_at) || (c.updated_at && !has_four_digit_year(*c.updated_at))) {
      return std::unexpected(OpError::internal(fmt::format(
          "cannot save {}: comment {} has an instant outside the years 0000 to 9999",
          path_text(path), c.id.to_string())));
    }
    content += json::to_compact(record::to_ordered(c));
    content += '\n';
  }
  if (auto ok = store::atomic_write(path, content); !ok) return std::unexpected(ok.error());
  return path;
}

}  // namespace corvane::comments
