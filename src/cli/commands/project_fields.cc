#include "cli/commands/project_fields.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include "cli/commands/project_call.h"
#include "common/fd.h"
#include "common/unicode.h"
#include "store/file_read.h"
#include "store/root_dir.h"

namespace corvane::cli::cmd {
namespace {

// Far more than any list of custom fields, and little enough that a path such as /dev/zero ends
// in an error instead of exhausting memory.
constexpr std::size_t kMaxFieldsFileBytes = 16u << 20;

namespace fs = std::filesystem;

// The project found from `project`, opened at its root, and the named file's path with "." and
// ".." worked out name by name, when the file lies inside that project; nothing otherwise.
std::optional<std::pair<store::RootDir, fs::path>> file_in_project(
    const std::optional<fs::path>& project, const fs::path& path) {
  auto root = find_project_root(project);
  if (!root) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*root, ec);
  if (ec) return std::nullopt;
  auto dir = store::RootDir::open(canonical);
  if (!dir) return std::nullopt;
  auto inside = store::named_path_inside(*dir, path);
  if (!inside) return std::nullopt;
  return std::pair{std::move(*dir), std::move(*inside)};
}

// The file the user named, opened for reading. One inside the project is project content: it is
// opened beneath the root, through no link leading out of the project. Any other is opened as
// given.
std::expected<Fd, std::string> open_named_file(const std::optional<fs::path>& project,
                                               const fs::path& path) {
  if (auto inside = file_in_project(project, path)) {
    auto fd = store::open_in(inside->first, inside->second, O_RDONLY);
    if (!fd) {
      const IoError* cause = fd.error().cause();
      return std::unexpected(cause != nullptr ? cause->text : fd.error().message());
    }
    return std::move(*fd);
  }
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  return std::move(*fd);
}

// The content of the file the user named: a FIFO, a pipe such as /dev/stdin or a process
// substitution works like a regular file, since the user chose it (files that arrive with a
// project are held to regular files elsewhere). The error is the reason after
// "failed to read {}: ".
std::expected<std::string, std::string> read_named_file(const std::optional<fs::path>& project,
                                                        const fs::path& path) {
  auto fd = open_named_file(project, path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = store::read_open_file(fd->get(), path, kMaxFieldsFileBytes + 1);
  if (!bytes) {
    const IoError* cause = bytes.error().cause();
    return std::unexpected(cause != nullptr ? cause->text : bytes.error().message());
  }
  if (bytes->size() > kMaxFieldsFileBytes) {
    return std::unexpected(fmt::format("larger than the limit of {} bytes", kMaxFieldsFileBytes));
  }
  if (!unicode::is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

}  // namespace

CliStatus update_fields(const std::optional<std::filesystem::path>& project,
                        const UpdateFieldsArgs& args, OutputMode mode, Console& console) {
  const std::string shown = args.file.string();
  auto text = read_named_file(project, args.file);
  if (!text) {
    return std::unexpected(
        CliError::invalid_input(fmt::format("failed to read {}: {}", shown, text.error())));
  }
  auto fields = json::parse(*text);
  if (!fields) {
    return std::unexpected(CliError::invalid_input(
        fmt::format("{} is not valid JSON: {}", shown, fields.error().to_string())));
  }
  if (!fields->is_array()) {
    return std::unexpected(CliError::invalid_input(
        fmt::format("expected a JSON array of custom fields in {}", shown)));
  }
  return mutate_in_project(project, "project.update_fields",
                           json::Value{{"fields", *std::move(fields)}}, args.idempotency_key,
                           args.preview, mode, console);
}

}  // namespace corvane::cli::cmd
