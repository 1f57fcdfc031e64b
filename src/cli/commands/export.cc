#include "cli/commands/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>


#include "cli/open_project.h"
#include "common/fd.h"
#include "project/export.h"
#include "store/atomic_write.h"
#include "store/paths.h"
#include "store/replace_file.h"
#include "store/root_dir.h"

namespace corvane::cli::cmd {
namespace {

namespace fs = std::filesystem;

// The cause of a failed write, as the user's file gets it.
IoError io_cause(const OpError& err) {
  const IoError* cause = err.cause();
  return cause != nullptr ? *cause : IoError::custom(IoErrorKind::Other, err.message());
}

// Replaces the file at `out` inside the project as replace_file does by path, beneath the root: a
// link there that stays inside is written through and stays a link, a FIFO or a device is written
// in place, anything else is replaced whole by a temporary file renamed over it in its folder.
// A path or link leading out of the project is refused ("path escapes project root"), also when a
// folder on the way becomes one before the write.
std::expected<void, IoError> replace_inside(const store::RootDir& root, const fs::path& out,
                                            std::string_view bytes) {
  auto target = store::resolve_links_under_root(root.path(), out);
  if (!target) return std::unexpected(io_cause(target.error()));
  const fs::path path = root.path() / *target;
  auto st = store::lstat_in(root, path);
  if (!st) return std::unexpected(io_cause(st.error()));
  if (*st && !S_ISREG((*st)->st_mode) && !S_ISDIR((*st)->st_mode) && !S_ISLNK((*st)->st_mode)) {
    // A rename over a device or a FIFO would put a regular file in its place.
    auto fd = store::open_in(root, path, O_WRONLY | O_TRUNC);
    if (!fd) return std::unexpected(io_cause(fd.error()));
    if (auto w = write_all(fd->get(), bytes); !w) return std::unexpected(std::move(w.error()));
    if (const int err = fd->close(); err != 0) return std::unexpected(IoError::from_errno(err));
    return {};
  }
  if (auto ok = store::atomic_write(root, path, bytes); !ok) {
    return std::unexpected(io_cause(ok.error()));
  }
  return {};
}

}  // namespace

CliStatus export_project(const std::optional<std::filesystem::path>& project,
                         const ExportArgs& args, Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ProjectExportInput input;
  if (args.format == "json") {
    input.format = ProjectExportFormatInput::Json;
  } else if (args.format == "ndjson") {
    input.format = ProjectExportFormatInput::Ndjson;
  } else {
    return std::unexpected(CliError::invalid_input(
        OpError::internal(fmt::format("unknown export format `{}` (expected `json` or `ndjson`)",
                                      args.format))
            .to_string()));
  }
  auto text = project::export_project(opened->project, input);
  if (!text) return std::unexpected(CliError::op(std::move(text.error())));
  if (!args.out) {
    if (auto ok = console.out.write(*text); !ok) {
      return std::unexpected(CliError::io(std::move(ok.error())));
    }
    return {};
  }
  // A failed write (a full disk, a killed process) leaves the earlier export as it was. Inside
  // the project the file is project content, reached beneath its root like any other.
  const store::RootDir& root = opened->project.dir;
  const std::optional<fs::path> inside = store::named_path_inside(root, *args.out);
  auto written = inside ? replace_inside(root, *inside, *text)
                        : store::outside::replace_file(*args.out, *text);
  if (!written) return std::unexpected(CliError::io(std::move(written.error())));
  return {};
}

}  // namespace corvane::cli::cmd
