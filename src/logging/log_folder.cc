#include "logging/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/fd.h"
#include "common/json.h"
#include "common/time.h"
#include "common/unicode.h"
#include "logging/writer.h"

namespace corvane::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kRetentionSecs = kRetentionDays * 86'400;

IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

struct LogEntry {
  fs::path path;
  Instant modified;
};

// Calls `fn` with every log file of the folder in listing order; a failure to list the folder or
// to read an entry stops and is returned.
template <class Fn>
std::expected<void, IoError> for_each_log_file(const fs::path& dir, Fn fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(from_ec(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(from_ec(ec));
    const fs::path& p = it->path();
    if (!unicode::lossy_utf8(p.filename().native()).starts_with(kLogFilePrefix)) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    fn(LogEntry{p, Instant{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}});
  }
  if (ec) return std::unexpected(from_ec(ec));
  return {};
}

// A plain create-or-truncate copy. A link left at the destination is not followed: writing
// through a stale latest.log would truncate the log file it points at.
std::expected<void, IoError> copy_log_file(const fs::path& from, const fs::path& to) {
  auto in = open_file(from, O_RDONLY);
  if (!in) return std::unexpected(in.error());
  auto out = open_file(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!out) return std::unexpected(out.error());
  std::array<char, 64 * 1024> buf;
  while (true) {
    const ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return {};
    auto w = write_all(out->get(), std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!w) return w;
  }
}

std::error_code make_symlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec;
}

}  // namespace

std::expected<void, IoError> prune_old_logs(const fs::path& dir) {
  const Instant now = Instant::now();
  const Instant cutoff{now.secs - kRetentionSecs, now.nanos};
  return for_each_log_file(dir, [&](const LogEntry& e) {
    if (e.modified < cutoff) (void)::unlink(e.path.c_str());
  });
}

std::expected<std::optional<fs::path>, IoError> find_current_log(const fs::path& dir) {
  std::optional<LogEntry> newest;
  auto listed = for_each_log_file(dir, [&](const LogEntry& e) {
    if (!newest || e.modified > newest->modified) newest = e;
  });
  if (!listed) return std::unexpected(listed.error());
  if (!newest) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(newest->path));
}

std::expected<void, IoError> update_latest_log(const fs::path& dir) {
  return detail::update_latest_log(dir, make_symlink);
}

std::expected<void, IoError> detail::update_latest_log(const fs::path& dir,
                                                       const MakeLink& make_link) {
  auto current = find_current_log(dir);
  if (!current) return std::unexpected(current.error());
  if (!*current) return {};
  const fs::path latest = dir / kLatestLogName;

  // lstat, so that a dangling link counts as present and a link is removed, not its target.
  struct stat st;
  if (::lstat(latest.c_str(), &st) == 0) (void)::unlink(latest.c_str());

  // A relative target would resolve against the link's own folder.
  std::error_code ec;
  fs::path target = fs::absolute(**current, ec);
  if (ec) target = **current;
  if (!make_link(target, latest)) return {};
  return copy_log_file(**current, latest);
}

std::expected<void, IoError> write_log_manifest(const fs::path& dir) {
  auto current = find_current_log(dir);
  if (!current) return std::unexpected(current.error());
  LogManifest manifest;
  manifest.log_dir = unicode::lossy_utf8(dir.native());
  if (*current) manifest.current = unicode::lossy_utf8((*current)->filename().native());
  const std::string text = json::to_pretty(record::to_ordered(manifest));

  auto out = open_file(dir / kManifestName, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return std::unexpected(out.error());
  return write_all(out->get(), text);
}

}  // namespace corvane::logging
