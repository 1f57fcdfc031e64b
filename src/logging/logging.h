#pragma once

#include <expected>
#include <filesystem>

#include "common/io_error.h"
#include "logging/writer.h"

namespace corvane::logging {

// The background log file writer as set-up receives it.
struct LogWriter {
  NonBlockingWriter writer;
  WriterGuard guard;
  std::filesystem::path dir;
};

// Sets up diagnostic logging the first time it is called in the process; later calls do nothing.
// The command line calls it once, before running the command, when --verbose is given.
void init_logging();

// Installs the process-wide event sink (standard error, and the daily log file when the log
// folder can be prepared) and then prunes old log files and refreshes latest.log and
// log-manifest.json. Lines still queued for the file are written when the process exits
// normally.
void install_subscriber();

// The log folder: CORVANE_LOG_DIR when set and UTF-8, else "corvane/logs" in the per-user local
// application-data folder; "LOCALAPPDATA not resolvable" when that folder is unknown.
[[nodiscard]] std::expected<std::filesystem::path, IoError> log_dir();

// Creates the log folder, opens today's log file and starts the background writer.
[[nodiscard]] std::expected<LogWriter, IoError> open_log_writer();

}  // namespace corvane::logging
