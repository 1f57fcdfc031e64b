#include "index/recovery/kept_copies.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <random>
#include <utility>

#include "common/diag.h"
#include "common/fd.h"
#include "common/time.h"
#include "index/recovery/data_files.h"

namespace corvane::index::recovery {
namespace {

constexpr std::string_view kCopyPrefix = "index.db.damaged-";
constexpr std::size_t kStampSize = std::string_view("20250301T093000Z").size();
// The numbered names a copy may take in one second: the first few in order, then a few drawn.
constexpr int kOrderedCopyNames = 10;
constexpr int kDrawnCopyNames = 32;
constexpr int kLastCopyNumber = 9999;

// A list longer than this was not written by the program: it names a few copies at most.
constexpr std::size_t kCopiesListLimit = 64 * 1024;

// What an earlier build of this release wrote after the name of a copy whose history was all
// carried; in a list that holds it, a line without it names a copy that stays until the user
// removes it, which is now on no list.
constexpr std::string_view kCarriedMark = " carried";

// The name of a log set aside: a copy's name followed by "-wal".
bool is_aside_log_name(std::string_view name) {
  return name.ends_with(kLog) && is_copy_name(name.substr(0, name.size() - kLog.size()));
}

// A line of a list, as it reads; `marked` when it ends in the mark.
struct Line {
  KeptCopy copy;
  bool marked = false;
};

std::optional<Line> parse_line(std::string_view line, bool (*is_name)(std::string_view)) {
  Line read;
  KeptCopy& copy = read.copy;
  const auto number = [&](auto& out) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + space, out);
    if (ec != std::errc() || end != line.data() + space) return false;
    line.remove_prefix(space + 1);
    return true;
  };
  if (!number(copy.dev) || !number(copy.ino)) return std::nullopt;
  read.marked = line.ends_with(kCarriedMark);
  if (read.marked) line.remove_suffix(kCarriedMark.size());
  if (!is_name(line)) return std::nullopt;
  copy.name = line;
  copy.carried = true;
  return read;
}

// Every entry the list names, as it names them, oldest first.
std::vector<KeptCopy> read_list(const store::RootDir& data, std::string_view list,
                                bool (*is_name)(std::string_view)) {
  std::vector<Line> lines;
  const std::optional<std::string> text = read_small(data, list, kCopiesListLimit);
  if (!text) return {};
  std::string_view rest = *text;
  bool any_marked = false;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short by a kill
    if (auto line = parse_line(rest.substr(0, end), is_name)) {
      any_marked = any_marked || line->marked;
      lines.push_back(std::move(*line));
    }
    rest.remove_prefix(end + 1);
  }
  std::vector<KeptCopy> copies;
  for (Line& line : lines) {
    if (line.marked || !any_marked) copies.push_back(std::move(line.copy));
  }
  return copies;
}

std::vector<KeptCopy> read_record(const store::RootDir& data) {
  return read_list(data, kCopiesList, &is_copy_name);
}

Status write_list(const store::RootDir& data, std::string_view list,
                  const std::vector<KeptCopy>& copies) {
  std::string text;
  for (const KeptCopy& c : copies) text += fmt::format("{} {} {}\n", c.dev, c.ino, c.name);
  return write_small(data, list, text);
}

Status write_record(const store::RootDir& data, const std::vector<KeptCopy>& copies) {
  return write_list(data, kCopiesList, copies);
}

// Removes the listed entries that have `kKeptCopies` newer ones still there, each with its
// side files (`remove_with`), and writes the list anew with the ones left. The names removed.
std::vector<std::string> remove_older(const store::RootDir& data, std::string_view list,
                                      const std::vector<KeptCopy>& named,
                                      const std::vector<std::string_view>& side_files) {
  std::vector<KeptCopy> copies = named;
  std::erase_if(copies, [&](const KeptCopy& c) { return !still_there(data, c); });
  std::vector<std::string> removed;
  std::vector<KeptCopy> left;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const KeptCopy& copy = copies[i];
    if (copies.size() - i <= kKeptCopies) {
      left.push_back(copy);
      continue;
    }
    bool gone = true;
    for (std::string_view suffix : side_files) {
      (void)remove_file(data, with_suffix(copy.name, suffix));
    }
    // The copy may have changed since it was looked at: only the file listed is removed.
    if (still_there(data, copy)) gone = remove_file(data, copy.name).has_value();
    if (gone) removed.push_back(copy.name);
  }
  if (left.size() != named.size()) (void)write_list(data, list, left);
  return removed;
}

}  // namespace

bool still_there(const store::RootDir& data, const KeptCopy& copy) {
  auto st = entry(data, copy.name);
  return st && *st && S_ISREG((*st)->st_mode) && FileId{copy.dev, copy.ino}.is(**st);
}

bool is_copy_name(std::string_view name) {
  if (!name.starts_with(kCopyPrefix)) return false;
  name.remove_prefix(kCopyPrefix.size());
  if (name.size() < kStampSize) return false;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    const char c = name[i];
    const bool want_digit = i != 8 && i != kStampSize - 1;
    if (want_digit ? (c < '0' || c > '9') : c != (i == 8 ? 'T' : 'Z')) return false;
  }
  name.remove_prefix(kStampSize);
  if (name.empty()) return true;
  if (name.size() < 2 || name.size() > 5 || name[0] != '-' || name[1] == '0') return false;
  return std::ranges::all_of(name.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> free_copy_name(const store::RootDir& data) {
  std::string stamp = Instant::now().to_seconds_z();
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::string first = fmt::format("{}{}", kCopyPrefix, stamp);
  const auto free = [&](const std::string& name) {
    if (taken(data, name) || taken(data, with_suffix(name, kLog)) ||
        taken(data, with_suffix(name, kMap))) {
      return false;
    }
    // SQLite opens the journal's name of every database it opens: a file left there would be
    // read as the copy's journal. What is neither a file nor a folder there is removed later.
    auto journal = entry(data, with_suffix(name, kJournal));
    return journal &&
           !(*journal && (S_ISREG((*journal)->st_mode) || S_ISDIR((*journal)->st_mode)));
  };
  for (int n = 1; n <= kOrderedCopyNames; ++n) {
    std::string name = n == 1 ? first : fmt::format("{}-{}", first, n);
    if (free(name)) return name;
  }
  // Names planted in the folder take the first numbers: the others are drawn at random.
  std::random_device seed;
  std::uniform_int_distribution<int> number(kOrderedCopyNames + 1, kLastCopyNumber);
  for (int tries = 0; tries < kDrawnCopyNames; ++tries) {
    std::string name = fmt::format("{}-{}", first, number(seed));
    if (free(name)) return name;
  }
  return std::unexpected(OpError::fs(
      shown(data, first),
      IoError::custom(IoErrorKind::AlreadyExists,
                      fmt::format("this name for a copy of the damaged index is taken, as are the "
                                  "names after it that were tried (up to -{})",
                                  kLastCopyNumber))));
}

Status record_copy(const store::RootDir& data, const KeptCopy& copy) {
  std::vector<KeptCopy> copies = read_record(data);
  const std::size_t before = copies.size();
  std::erase_if(copies, [&](const KeptCopy& c) { return c.name == copy.name; });
  if (!copy.carried && copies.size() == before) return {};
  if (copy.carried) copies.push_back(copy);
  return write_record(data, copies);
}

Result<std::string> keep_aside_log(const store::RootDir& data, std::string_view from, FileId id) {
  auto name = free_copy_name(data);
  if (!name) return std::unexpected(std::move(name.error()));
  std::string to = with_suffix(*name, kLog);
  if (const int err = rename_no_replace(data, from, to); err != 0) {
    return std::unexpected(OpError::fs_errno(shown(data, from), err));
  }
  // It takes the mode of the files the program keeps, whatever put it there.
  if (const Fd kept(::openat(data.fd(), to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      kept.valid()) {
    (void)::fchmod(kept.get(), index_mode(data));
  }
  std::vector<KeptCopy> logs = read_list(data, kAsideList, &is_aside_log_name);
  logs.push_back(KeptCopy{to, id.dev, id.ino, true});
  if (auto s = write_list(data, kAsideList, logs); !s) {
    // Unlisted, it stays until someone removes it.
    diag::warn("corvane::index", fmt::format("the log set aside as {} will not be removed with the "
                                             "older ones, as their list cannot be written: {}",
                                             path_text(shown(data, to)), s.error().to_string()));
  } else {
    (void)remove_older(data, kAsideList, logs, {});
  }
  (void)sync_folder_entries(data);
  return to;
}

std::vector<KeptCopy> copies_on_list(const store::RootDir& data) { return read_record(data); }

std::vector<KeptCopy> recorded_copies(const store::RootDir& data) {
  std::vector<KeptCopy> copies = read_record(data);
  std::erase_if(copies, [&](const KeptCopy& c) { return !still_there(data, c); });
  return copies;
}

std::vector<std::string> remove_older_copies(const store::RootDir& data) {
  return remove_older(data, kCopiesList, read_record(data),
                      {std::begin(kSideFiles), std::end(kSideFiles)});
}

KeptTotal count_kept(const store::RootDir& data) {
  struct Kept {
    bool copy_or_log = false;
    std::uint64_t bytes = 0;
  };
  std::map<std::string, Kept, std::less<>> by_copy;
  const Fd folder(::openat(data.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {};
  FolderReader listing(folder.get());
  while (const dirent64* de = listing.next()) {
    const std::string_view name = de->d_name;
    if (!name.starts_with(kCopyPrefix)) continue;
    // The copy a name belongs to: the name itself, or the name less a side file's suffix.
    std::string_view copy = name;
    bool counts = true;
    if (!is_copy_name(name)) {
      const auto side = std::ranges::find_if(kSideFiles, [&](std::string_view suffix) {
        return name.ends_with(suffix) && is_copy_name(name.substr(0, name.size() - suffix.size()));
      });
      if (side == std::end(kSideFiles)) continue;
      copy = name.substr(0, name.size() - side->size());
      counts = *side == kLog;
    }
    struct stat st {};
    if (::fstatat(folder.get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    Kept& kept = by_copy[std::string(copy)];
    kept.copy_or_log = kept.copy_or_log || counts;
    kept.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  KeptTotal total;
  for (const auto& [name, kept] : by_copy) {
    if (!kept.copy_or_log) continue;
    ++total.copies;
    total.bytes += kept.bytes;
  }
  return total;
}

std::string kept_total_text(const std::filesystem::path& data, const KeptTotal& total) {
  std::string size;
  if (total.bytes < 1024) {
    size = fmt::format("{} byte{}", total.bytes, total.bytes == 1 ? "" : "s");
  } else {
    constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double amount = static_cast<double>(total.bytes) / 1024;
    std::size_t unit = 0;
    for (; amount >= 1024 && unit + 1 < std::size(kUnits); ++unit) amount /= 1024;
    size = fmt::format("{:.1f} {}", amount, kUnits[unit]);
  }
  if (total.copies == 1) {
    return fmt::format("{} now keeps 1 copy of the index, {}", path_text(data), size);
  }
  return fmt::format("{} now keeps {} copies of the index, {} in all", path_text(data),
                     total.copies, size);
}

void tidy_copy(const store::RootDir& data, std::string_view name) {
  const std::string map = with_suffix(name, kMap);
  if (auto st = entry(data, map); st && *st && S_ISREG((*st)->st_mode)) {
    (void)remove_file(data, map);
  }
  const std::string log = with_suffix(name, kLog);
  if (auto st = entry(data, log); st && *st && S_ISREG((*st)->st_mode) && (*st)->st_size == 0) {
    (void)remove_file(data, log);
  }
}

}  // namespace corvane::index::recovery
