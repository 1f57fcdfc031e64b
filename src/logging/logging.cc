/*
 * Sets up the process's diagnostic output: it opens the log folder and background writer, joins
 * the writer with filters in a Subscriber and installs that as the diag sink. When the file part
 * cannot be opened, the reason goes to standard error and events go there alone. The guard and the
 * subscriber stay on the heap for the life of the process, and an exit handler stops the guard.
 */
#include "logging/logging.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "common/diag.h"
#include "common/platform.h"
#include "common/time.h"
#include "common/unicode.h"
#include "logging/filter.h"
#include "logging/log_folder.h"
#include "logging/subscriber.h"

namespace corvane::logging {
namespace {

namespace fs = std::filesystem;

// Set at most once; stopped by the exit handler, never freed.
WriterGuard* g_guard = nullptr;

void drain_log_queue() {
  if (g_guard != nullptr) g_guard->stop();
}

}  // namespace

void init_logging() {
  // call_once also makes concurrent first callers wait until set-up is finished.
  static std::once_flag once;
  std::call_once(once, install_subscriber);
}

void install_subscriber() {
  std::optional<fs::path> dir;
  std::optional<FileOutput> file;
  auto opened = open_log_writer();
  if (!opened) {
    write_stderr(fmt::format("corvane: file logging disabled ({})\n", opened.error().text));
  } else {
    g_guard = new WriterGuard(std::move(opened->guard));
    dir = std::move(opened->dir);
    file = FileOutput{env_filter(), std::move(opened->writer)};
    // Lines still queued at a normal exit are written before the process ends.
    std::atexit(drain_log_queue);
  }

  // Never freed: other threads may still emit while the process ends.
  auto* subscriber = new Subscriber(env_filter(), std::move(file));
  if (diag::set_sink(subscriber) != nullptr) {
    write_stderr("failed to set global default subscriber\n");
    std::abort();
  }

  // dir is set only when the file writer opened, so today's file is already open when latest.log
  // and the manifest are refreshed. Failures here are ignored, since the sink is in place and does
  // not depend on them.
  if (dir) {
    (void)prune_old_logs(*dir);
    (void)update_latest_log(*dir);
    (void)write_log_manifest(*dir);
  }
}

std::expected<fs::path, IoError> log_dir() {
  const char* v = std::getenv("CORVANE_LOG_DIR");
  if (v != nullptr && unicode::is_valid_utf8(v)) return fs::path(v);
  auto base = platform::local_app_data_dir();
  if (!base) {
    return std::unexpected(IoError::custom(IoErrorKind::Other, "LOCALAPPDATA not resolvable"));
  }
  return *base / "corvane" / "logs";
}

std::expected<LogWriter, IoError> open_log_writer() {
  auto dir = log_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  auto file = DailyFileWriter::open(*dir, Date::today_utc());
  if (!file) return std::unexpected(file.error());
  auto writer = make_non_blocking(std::move(*file));
  if (!writer) return std::unexpected(writer.error());
  // The guard travels with the writer because install_subscriber keeps it for the exit handler.
  return LogWriter{std::move(writer->first), std::move(writer->second), std::move(*dir)};
}

}  // namespace corvane::logging
