#include "store/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/blake3.h"
#include "common/fd.h"
#include "common/platform.h"

namespace corvane::store {
namespace {

constexpr std::array<std::chrono::milliseconds, 5> kRenamePauses = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(200)};

// How much new content is written before its write-back is started.
constexpr off_t kWriteBackBytes = 256 * 1024;

// The most bytes a file name may have.
constexpr std::size_t kMaxNameBytes = 255;

constexpr std::string_view kTemporaryMark = ".corvane-tmp-";

// Hexadecimal digits of the target name's hash that a shortened temporary name carries: enough
// that no two names beside each other share them.
constexpr std::size_t kHashDigits = 32;

// What a shortened temporary name adds to the head of the target name, with the longest process
// id (10 digits).
constexpr std::size_t kShortenedTail = kTemporaryMark.size() + kHashDigits + 1 + 10 + 1 + 16;

// The head of a long target name that its shortened temporary names begin with: as many bytes as
// leave room for the rest, fewer (by at most 3) where the cut would fall inside a UTF-8
// character.
std::string_view shortened_head(std::string_view target) {
  std::size_t size = std::min(target.size(), kMaxNameBytes - kShortenedTail);
  const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  for (int i = 0; i < 3 && size > 0 && size < target.size() && continues(target[size]); ++i) {
    --size;
  }
  return target.substr(0, size);
}

std::string target_hash(std::string_view target) {
  return blake3::hash_hex(target).substr(0, kHashDigits);
}

// "<process id in decimal>-<16 lowercase hexadecimal digits>".
bool is_pid_and_random(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  const std::string_view pid = rest.substr(0, dash);
  const std::string_view random = rest.substr(dash + 1);
  return std::all_of(pid.begin(), pid.end(), is_digit) && random.size() == 16 &&
         std::all_of(random.begin(), random.end(), is_hex);
}

AtomicWriteHooks& hooks() {
  static AtomicWriteHooks h;
  return h;
}

int do_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (hooks().rename) return hooks().rename(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void do_sleep(std::chrono::milliseconds d) {
  if (hooks().sleep) {
    hooks().sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Splits a path into its parent and its last name. A trailing separator and "." components do
// not count as names; a last component ".." has no name; a bare root has no parent.
struct Split {
  bool has_parent = false;
  bool has_name = false;
  std::filesystem::path parent;
  std::string name;
};

Split split_path(const std::filesystem::path& path) {
  Split out;
  std::vector<std::filesystem::path> parts;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    parts.push_back(c);
  }
  if (parts.empty()) return out;
  const std::filesystem::path& last = parts.back();
  if (path.has_root_directory() && parts.size() == 1 && last == path.root_path()) return out;
  out.has_parent = true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out.parent /= parts[i];
  if (last == "..") {
    out.parent /= last;
    return out;
  }
  out.has_name = true;
  out.name = last.native();
  return out;
}

void fsync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  auto fd = open_file(d, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  // The rename already happened; a failure here cannot be undone and is not reported.
  (void)::fsync(fd->get());
}

// The temporary file of one write. Whichever way the write ends, an early return or an
// exception, its descriptor is closed and then the file is removed, unless it was renamed over
// the target.
class TemporaryFile {
 public:
  TemporaryFile(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    (void)fd_.close();
    // The write's own outcome is what the caller hears of; a failed removal is not reported.
    if (!renamed_) (void)::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int close() { return fd_.close(); }
  void renamed() { renamed_ = true; }

 private:
  std::filesystem::path path_;
  Fd fd_;
  bool renamed_ = false;
};

}  // namespace

std::string temporary_name(std::string_view target, std::uint32_t pid, std::uint64_t random) {
  std::string name = fmt::format("{}{}{}-{:016x}", target, kTemporaryMark, pid, random);
  if (name.size() <= kMaxNameBytes || target.size() > kMaxNameBytes) return name;
  return fmt::format("{}{}{}-{}-{:016x}", shortened_head(target), kTemporaryMark,
                     target_hash(target), pid, random);
}

bool is_temporary_name(std::string_view name, std::string_view target) {
  if (name.starts_with(target) && name.substr(target.size()).starts_with(kTemporaryMark) &&
      is_pid_and_random(name.substr(target.size() + kTemporaryMark.size()))) {
    return true;
  }
  if (target.size() > kMaxNameBytes) return false;
  const std::string_view head = shortened_head(target);
  if (!name.starts_with(head) || !name.substr(head.size()).starts_with(kTemporaryMark)) {
    return false;
  }
  const std::string_view rest = name.substr(head.size() + kTemporaryMark.size());
  const std::string hash = target_hash(target);
  return rest.starts_with(hash) && rest.substr(hash.size()).starts_with('-') &&
         is_pid_and_random(rest.substr(hash.size() + 1));
}

Status atomic_write(const std::filesystem::path& path, std::string_view bytes,
                    const BeforeRename& before_rename) {
  return atomic_write_pieces(
      path, [bytes](const PieceWriter& write) { return write(bytes); }, before_rename);
}

Status atomic_write_pieces(const std::filesystem::path& path,
                           const std::function<Status(const PieceWriter&)>& produce,
                           const BeforeRename& before_rename) {
  const Split split = split_path(path);
  if (!split.has_parent) {
    return std::unexpected(OpError::internal(fmt::format("path has no parent: {}", path_text(path))));
  }
  if (!split.has_name) {
    return std::unexpected(
        OpError::internal(fmt::format("path has no file name: {}", path_text(path))));
  }
  const std::filesystem::path tmp_path =
      split.parent / temporary_name(split.name, platform::process_id(), platform::random_u64());
  auto opened = open_file(tmp_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return std::unexpected(OpError::fs(tmp_path, std::move(opened.error())));
  TemporaryFile tmp(tmp_path, std::move(*opened));

  // Large content is handed to the disk while later pieces are still being made, so that the
  // final fsync waits only for the tail; the fsync still decides whether the write succeeded.
  off_t written = 0;
  off_t handed = 0;
  const PieceWriter write = [&](std::string_view bytes) -> Status {
    if (auto w = write_all(tmp.fd(), bytes); !w) {
      return std::unexpected(OpError::fs(tmp.path(), std::move(w.error())));
    }
    written += static_cast<off_t>(bytes.size());
    if (written - handed >= kWriteBackBytes) {
      (void)::sync_file_range(tmp.fd(), handed, written - handed, SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
    return {};
  };
  if (auto ok = produce(write); !ok) return ok;
  if (::fsync(tmp.fd()) != 0) return std::unexpected(OpError::fs_errno(tmp.path(), errno));
  (void)tmp.close();
  if (before_rename) {
    if (auto ok = before_rename(); !ok) return ok;
  }

  IoError last;
  for (std::size_t attempt = 0; attempt < kRenamePauses.size(); ++attempt) {
    const int err = do_rename(tmp.path(), path);
    if (err == 0) {
      tmp.renamed();
      fsync_directory(split.parent);
      return {};
    }
    last = IoError::from_errno(err);
    if (last.kind != IoErrorKind::PermissionDenied && last.kind != IoErrorKind::Other) break;
    do_sleep(kRenamePauses[attempt]);
  }
  return std::unexpected(OpError::fs(path, std::move(last)));
}

ScopedAtomicWriteHooks::ScopedAtomicWriteHooks(AtomicWriteHooks h) : prev_(std::move(hooks())) {
  hooks() = std::move(h);
}

ScopedAtomicWriteHooks::~ScopedAtomicWriteHooks() { hooks() = std::move(prev_); }

}  // namespace corvane::store
