#include "store/temporary_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/blake3.h"
#include "common/platform.h"

namespace corvane::store {
namespace {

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
  // A process id has at most 10 digits; the random part exactly 16.
  constexpr std::size_t kMaxPidDigits = 10;
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > kMaxPidDigits) return false;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  const std::string_view pid = rest.substr(0, dash);
  const std::string_view random = rest.substr(dash + 1);
  return std::all_of(pid.begin(), pid.end(), is_digit) && random.size() == 16 &&
         std::all_of(random.begin(), random.end(), is_hex);
}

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

std::string TemporaryFile::new_name(std::string_view target) {
  return temporary_name(target, platform::process_id(), platform::random_u64());
}

std::expected<TemporaryFile, IoError> TemporaryFile::create(int folder,
                                                            const std::filesystem::path& dir,
                                                            std::string name) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::filesystem::path path = dir / name;
  return TemporaryFile(folder, std::move(name), std::move(path), Fd(fd));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(other.folder_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      remove_(std::exchange(other.remove_, false)) {}

TemporaryFile::~TemporaryFile() {
  (void)fd_.close();
  // The write's own outcome is what the caller hears of; a failed removal is not reported.
  if (remove_) (void)::unlinkat(folder_, name_.c_str(), 0);
}

int TemporaryFile::sync_and_close() {
  if (::fsync(fd_.get()) != 0) return errno;
  if (const int err = fd_.close(); err != 0) return err;
  return temporary_close_fault != nullptr ? temporary_close_fault(path_) : 0;
}

}  // namespace corvane::store
