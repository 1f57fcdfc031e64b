#include "cli/commands/project_fields.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "common/fd.h"
#include "common/unicode.h"
#include "store/file_read.h"

namespace corvane::cli::cmd {
namespace {

// Far more than any list of custom fields, and little enough that a path such as /dev/zero ends
// in an error instead of exhausting memory.
constexpr std::size_t kMaxFieldsFileBytes = 16u << 20;

// The content of the file the user named, read as given: a FIFO, a pipe such as /dev/stdin or a
// process substitution works like a regular file, since the user chose it (files that arrive
// with a project are held to regular files elsewhere). The error is the reason after
// "failed to read {}: ".
std::expected<std::string, std::string> read_named_file(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error().text));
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
  auto text = read_named_file(args.file);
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
