#include "comments/comments.h"

#include <fcntl.h>

#include <cerrno>

#include "common/unicode.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"

namespace corvane::comments {

std::filesystem::path comments_file_path(const std::filesystem::path& root, const EntityId& task_id) {
  return root / ".corvane" / "comments" / fmt::format("{}.jsonl", task_id.str());
}

namespace {

namespace fs = std::filesystem;

// The file's bytes read beneath the root, or nothing when there is none: no entry there, or a
// folder on the way missing, no folder, or a link leading nowhere. A cloned repository could
// carry `.corvane/comments` or a comments file leading anywhere: such a link is refused.
Result<std::optional<std::string>> read_file(const store::RootDir& root, const fs::path& path) {
  auto bytes = store::read_bytes(root, path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const IoError* cause = bytes.error().cause();
  if (cause != nullptr &&
      (cause->code == ENOENT || cause->code == ENOTDIR || cause->code == ELOOP)) {
    return std::optional<std::string>{};
  }
  return std::unexpected(std::move(bytes.error()));
}

}  // namespace

Result<std::vector<Comment>> load_comments(const store::RootDir& root, const EntityId& task_id) {
  const fs::path path = comments_file_path(root.path(), task_id);
  auto bytes = read_file(root, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::vector<Comment>{};
  return parse_comments(path, **bytes);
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

Result<std::optional<std::string>> read_comments_file(const store::RootDir& root,
                                                      const EntityId& task_id) {
  return read_file(root, comments_file_path(root.path(), task_id));
}

namespace {

// The years the RFC 3339 readers take back.
bool has_four_digit_year(const Instant& t) {
  const int year = t.date().year;
  return year >= 0 && year <= 9999;
}

}  // namespace

Result<std::filesystem::path> save_comments(const store::RootDir& root, const EntityId& task_id,
                                            const std::vector<Comment>& list) {
  const fs::path path = comments_file_path(root.path(), task_id);
  // A file or folder there that leads out of the project refuses the write, as it refuses a read.
  if (auto there = store::open_in(root, path, O_PATH); !there && store::is_escape(there.error())) {
    return std::unexpected(std::move(there.error()));
  }
  if (auto ok = store::create_folders(root, path.parent_path()); !ok) {
    // A folder leading out refuses the file, as its readers do.
    if (store::is_escape(ok.error())) return std::unexpected(store::escapes_root(path));
    return std::unexpected(std::move(ok.error()));
  }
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
  if (auto ok = store::atomic_write(root, path, content); !ok) return std::unexpected(ok.error());
  return path;
}

}  // namespace corvane::comments
