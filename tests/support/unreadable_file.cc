#include "support/unreadable_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::testing {

namespace {

// The capabilities that let root read past permission bits.
constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

struct Caps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

// The raw calls change the calling thread only, which is the thread that reads and that starts
// the programs.
bool get_caps(Caps& c) { return ::syscall(SYS_capget, &c.header, c.data) == 0; }
bool set_caps(Caps& c) { return ::syscall(SYS_capset, &c.header, c.data) == 0; }

}  // namespace

ScopedUnreadableFile::ScopedUnreadableFile(std::filesystem::path path, mode_t mode_bits)
    : path_(std::move(path)), bits_(mode_bits) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) mode_ = st.st_mode & 07777;
  ::chmod(path_.c_str(), bits_);
  root_ = ::geteuid() == 0;
  if (!root_) return;
  // Programs started by a root without SECBIT_NOROOT would get every capability back.
  const int bits = ::prctl(PR_GET_SECUREBITS);
  if (bits >= 0 && ::prctl(PR_SET_SECUREBITS, bits | SECBIT_NOROOT) == 0) {
    securebits_ = bits;
    securebits_set_ = true;
  }
  Caps c;
  if (!get_caps(c)) return;
  for (std::size_t i = 0; i < effective_.size(); ++i) effective_[i] = c.data[i].effective;
  for (int cap : kOverrides) c.data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  caps_dropped_ = set_caps(c);
}

ScopedUnreadableFile::~ScopedUnreadableFile() {
  if (caps_dropped_) {
    Caps c;
    if (get_caps(c)) {
      for (std::size_t i = 0; i < effective_.size(); ++i) c.data[i].effective = effective_[i];
      set_caps(c);
    }
  }
  if (securebits_set_) ::prctl(PR_SET_SECUREBITS, securebits_);
  ::chmod(path_.c_str(), mode_);
}

bool ScopedUnreadableFile::holds() const {
  if (root_ && !(caps_dropped_ && securebits_set_)) return false;
  if ((bits_ & S_IRUSR) != 0) {
    return ::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EACCES;
  ::close(fd);
  return false;
}

}  // namespace corvane::testing
