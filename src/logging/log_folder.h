#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/io_error.h"
#include "common/version.h"
#include "common/record.h"

namespace corvane::logging {

inline constexpr std::string_view kLatestLogName = "latest.log";
inline constexpr std::string_view kManifestName = "log-manifest.json";
inline constexpr std::int64_t kRetentionDays = 14;

// What log-manifest.json says about the log folder.
struct LogManifest {
  std::string log_dir;
  std::optional<std::string> current;
  std::string latest_symlink{kLatestLogName};
  std::string rotation = "daily";
  std::int64_t retention_days = kRetentionDays;
  std::string app_version{kVersion};
  std::string platform = "linux";

  template <class V>
  static void describe(V& v) {
    v.record("LogManifest");
    v.field("log_dir", &LogManifest::log_dir);
    v.field("current", &LogManifest::current);
    v.field("latest_symlink", &LogManifest::latest_symlink);
    v.field("rotation", &LogManifest::rotation);
    v.field("retention_days", &LogManifest::retention_days);
    v.field("app_version", &LogManifest::app_version);
    v.field("platform", &LogManifest::platform);
  }
};

// Deletes the log files ("corvane.log" and anything longer starting with it) last written more
// than 14 days ago; a file that cannot be deleted is left. Fails when the folder or one of its
// entries cannot be read, after deleting what came before it.
[[nodiscard]] std::expected<void, IoError> prune_old_logs(const std::filesystem::path& dir);

// The path of the log file written last; of equal times the first listed. nullopt when the
// folder holds no log file.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, IoError> find_current_log(
    const std::filesystem::path& dir);

// Points latest.log at the newest log file: whatever latest.log was (a file, or a link, stale or
// dangling, which is not followed) is removed, then a symbolic link to the newest file's absolute
// path is made, or a copy of the file when no link can be made. Nothing happens without a log
// file.
[[nodiscard]] std::expected<void, IoError> update_latest_log(const std::filesystem::path& dir);

// Writes log-manifest.json (pretty JSON, no final line feed) describing the folder.
[[nodiscard]] std::expected<void, IoError> write_log_manifest(const std::filesystem::path& dir);

namespace detail {

// Makes the symbolic link `link` pointing at `target`.
using MakeLink = std::function<std::error_code(const std::filesystem::path& target,
                                               const std::filesystem::path& link)>;

// update_latest_log with the way links are made replaced; lets tests take the copy route.
[[nodiscard]] std::expected<void, IoError> update_latest_log(const std::filesystem::path& dir,
                                                             const MakeLink& make_link);

}  // namespace detail

}  // namespace corvane::logging
