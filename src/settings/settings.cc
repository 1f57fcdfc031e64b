#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/platform.h"
#include "common/unicode.h"
#include "store/fs.h"

namespace corvane::settings {

const std::string_view kStartupSettingsDoc =
    "Startup-with-OS behavior. `launch_silent` is only meaningful when\n"
    "`launch_at_login` is true \u2014 when both are set the autostart entry\n"
    "fires the binary with `--silent` so the window stays hidden and only\n"
    "the tray icon is visible.";

const std::string_view kAutoUpdateDoc =
    "Auto-check GitHub Releases for a newer version on launch. Defaults to\n"
    "`true` (matches the long-standing frontend default); persisted once the\n"
    "user toggles it in Settings \u2192 Updates or the first-run wizard.";

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoLocation = "no platform config dir available for settings";

// Links followed before giving up, as the kernel does for path lookups.
constexpr int kMaxLinkHops = 40;

// The folder that holds the location, empty for a bare name; "." components and a trailing
// separator do not count as names.
fs::path parent_folder(const fs::path& location) {
  std::vector<fs::path> parts;
  for (const auto& c : location) {
    if (c.empty() || c == ".") continue;
    parts.push_back(c);
  }
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

// The file that a write through `path` lands in: the path itself, or the end of its chain of
// symbolic links, so that a linked settings file stays a link. Fails with an errno value.
std::expected<fs::path, int> resolve_links(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(ELOOP);
}

// Writes all bytes to an open descriptor; returns 0 or an errno value.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes into the file in place. Only for entries that a rename must not replace (devices,
// pipes): a temporary regular file renamed over /dev/null would destroy it.
int write_in_place(const fs::path& target, std::string_view bytes) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const int err = write_all(fd, bytes);
  const int closed = ::close(fd);
  if (err != 0) return err;
  return closed == 0 ? 0 : errno;
}

// The errno a write to a path without a file name meets ("", "dir/", ".").
int nameless_error(const fs::path& target) {
  if (target.empty()) return ENOENT;
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
}

void sync_folder(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename has happened; a failed sync of the folder cannot be undone and is not reported.
  (void)::fsync(fd);
  ::close(fd);
}

// Replaces the file's content so that a crash leaves the old or the new bytes, never a cut-off
// file: a temporary file beside the real file (the link's target for a symbolic link) takes the
// bytes and the existing file's permissions and is renamed over it. Returns 0 or an errno value.
int replace_file(const fs::path& location, std::string_view bytes) {
  auto resolved = resolve_links(location);
  if (!resolved) return resolved.error();
  const fs::path& target = *resolved;
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return nameless_error(target);

  struct stat st{};
  const bool existing = ::stat(target.c_str(), &st) == 0;
  if (existing && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return write_in_place(target, bytes);
  }

  const fs::path tmp =
      target.parent_path() / fmt::format("{}.corvane-tmp-{}-{:016x}", name.native(),
                                         platform::process_id(), platform::random_u64());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;

  int err = 0;
  if (existing && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (err == 0) err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  sync_folder(target.parent_path());
  return 0;
}

}  // namespace

json::Value to_string(AvatarTone tone) { return json::Value(std::string(record::enum_name(tone))); }

std::optional<fs::path> settings_path() {
  const char* env = std::getenv("CORVANE_SETTINGS_PATH");
  if (env != nullptr && unicode::is_valid_utf8(env)) return fs::path(env);
  auto dir = platform::roaming_app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "corvane" / "settings.json";
}

std::string AppSettings::serialize() const { return json::to_pretty(record::to_ordered(*this)); }

std::expected<AppSettings, json::DecodeError> AppSettings::deserialize(std::string_view text) {
  return record::from_text<AppSettings>(text);
}

Result<AppSettings> AppSettings::load() {
  const auto location = settings_path();
  if (!location || !store::exists(*location)) return AppSettings{};
  auto bytes = store::read_bytes(*location);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto settings = deserialize(*bytes);
  if (!settings) {
    return std::unexpected(
        OpError::parse(*location, fmt::format("settings.json: {}", settings.error().to_string())));
  }
  return *std::move(settings);
}

Status AppSettings::save() const {
  const auto location = settings_path();
  if (!location) return std::unexpected(OpError::internal(std::string(kNoLocation)));
  if (const fs::path parent = parent_folder(*location); !parent.empty()) {
    if (auto made = store::create_dirs(parent); !made) return made;
  }
  if (const int err = replace_file(*location, serialize()); err != 0) {
    return std::unexpected(OpError::fs_errno(*location, err));
  }
  return {};
}

}  // namespace corvane::settings
