#include "index/recovery/kept_copies.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "common/time.h"
#include "index/recovery/data_files.h"

namespace corvane::index::recovery {
namespace {

constexpr std::string_view kCopyPrefix = "index.db.damaged-";
constexpr std::size_t kStampSize = std::string_view("20250301T093000Z").size();
// How many numbered names a copy may take in one second.
constexpr int kCopyNames = 100;

// A list longer than this was not written by the program: it names a few copies at most.
constexpr std::size_t kCopiesListLimit = 64 * 1024;

// What follows the name on the line of a copy whose history was all carried. A line without it
// (as an earlier release wrote every line) names a copy that stays until the user removes it; an
// earlier release finds no copy's name on a line with it, and neither counts nor removes it.
constexpr std::string_view kCarriedMark = " carried";

// A copy the record names, as the line says.
std::optional<KeptCopy> parse_line(std::string_view line) {
  KeptCopy copy;
  const auto number = [&](auto& out) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + space, out);
    if (ec != std::errc() || end != line.data() + space) return false;
    line.remove_prefix(space + 1);
    return true;
  };
  if (!number(copy.dev) || !number(copy.ino)) return std::nullopt;
  copy.carried = line.ends_with(kCarriedMark);
  if (copy.carried) line.remove_suffix(kCarriedMark.size());
  if (!is_copy_name(line)) return std::nullopt;
  copy.name = line;
  return copy;
}

// Every copy the record names, as it names them, oldest first.
std::vector<KeptCopy> read_record(const store::RootDir& data) {
  std::vector<KeptCopy> copies;
  const std::optional<std::string> text = read_small(data, kCopiesList, kCopiesListLimit);
  if (!text) return copies;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short by a kill
    if (auto copy = parse_line(rest.substr(0, end))) copies.push_back(std::move(*copy));
    rest.remove_prefix(end + 1);
  }
  return copies;
}

Status write_record(const store::RootDir& data, const std::vector<KeptCopy>& copies) {
  std::string text;
  for (const KeptCopy& c : copies) {
    text += fmt::format("{} {} {}{}\n", c.dev, c.ino, c.name, c.carried ? kCarriedMark : "");
  }
  return write_small(data, kCopiesList, text);
}

}  // namespace

bool still_there(const store::RootDir& data, const KeptCopy& copy) {
  auto st = entry(data, copy.name);
  return st && *st && S_ISREG((*st)->st_mode) && (*st)->st_dev == copy.dev &&
         (*st)->st_ino == copy.ino;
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
  for (int n = 1; n <= kCopyNames; ++n) {
    std::string name = n == 1 ? first : fmt::format("{}-{}", first, n);
    bool busy = taken(data, name) || taken(data, with_suffix(name, kLog)) ||
                taken(data, with_suffix(name, kMap));
    // SQLite opens the journal's name of every database it opens: a file left there would be
    // read as the copy's journal. What is neither a file nor a folder there is removed later.
    auto journal = entry(data, with_suffix(name, kJournal));
    busy = busy || !journal ||
           (*journal && (S_ISREG((*journal)->st_mode) || S_ISDIR((*journal)->st_mode)));
    if (!busy) return name;
  }
  return std::unexpected(OpError::fs(
      shown(data, first),
      IoError::custom(IoErrorKind::AlreadyExists,
                      fmt::format("this name for a copy of the damaged index is taken, as are the "
                                  "names from -2 to -{} after it",
                                  kCopyNames))));
}

Status record_copy(const store::RootDir& data, const KeptCopy& copy) {
  std::vector<KeptCopy> copies = read_record(data);
  std::erase_if(copies, [&](const KeptCopy& c) { return c.name == copy.name; });
  copies.push_back(copy);
  return write_record(data, copies);
}

std::vector<KeptCopy> copies_on_list(const store::RootDir& data) { return read_record(data); }

std::vector<KeptCopy> recorded_copies(const store::RootDir& data) {
  std::vector<KeptCopy> copies = read_record(data);
  std::erase_if(copies, [&](const KeptCopy& c) { return !still_there(data, c); });
  return copies;
}

std::vector<std::string> remove_older_copies(const store::RootDir& data) {
  const std::vector<KeptCopy> named = read_record(data);
  std::vector<KeptCopy> copies = named;
  std::erase_if(copies, [&](const KeptCopy& c) { return !still_there(data, c); });
  std::vector<std::string> removed;
  std::vector<KeptCopy> left;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const KeptCopy& copy = copies[i];
    if (!copy.carried || copies.size() - i <= kKeptCopies) {
      left.push_back(copy);
      continue;
    }
    bool gone = true;
    for (std::string_view suffix : kSideFiles) {
      (void)remove_file(data, with_suffix(copy.name, suffix));
    }
    // The copy may have changed since it was looked at: only the file recorded is removed.
    if (still_there(data, copy)) gone = remove_file(data, copy.name).has_value();
    if (gone) removed.push_back(copy.name);
  }
  if (left.size() != named.size()) (void)write_record(data, left);
  return removed;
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
