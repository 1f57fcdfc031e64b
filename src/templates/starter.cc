#include "templates/starter.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "common/unicode.h"
#include "store/atomic_write.h"
#include "store/paths.h"
#include "store/root_dir.h"
#include "templates/templates.h"

namespace corvane::templates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartersFolder = "project";
constexpr std::string_view kEmptyStarter = "empty";
constexpr std::int64_t kSecondsPerDay = 86'400;

// A plain name addresses exactly one child of the starters folder; anything else could reach a
// sub-folder of a starter or leave the tree.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// `dest_root` joined with the components of `path` after `prefix` (the whole path when it does
// not lie below the prefix). Joined one component at a time, so no part can replace the root.
fs::path target_of(std::string_view path, std::string_view prefix, const fs::path& dest_root) {
  std::string_view rel = path;
  if (rel == prefix) {
    rel = {};
  } else if (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/') {
    rel.remove_prefix(prefix.size() + 1);
  }
  fs::path out = dest_root;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (!part.empty()) out /= fs::path(std::string(part));
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
  }
  return out;
}

bool is_markdown(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext.size() == 3 && ext[0] == '.' && (ext[1] == 'm' || ext[1] == 'M') &&
         (ext[2] == 'd' || ext[2] == 'D');
}

struct SeedDate {
  std::size_t end;  // after "}}"
  bool is_ts;
  std::int64_t days;
};

// Reads "{{date" or "{{ts", an optional sign with ASCII digits, and "}}" at `at`.
std::optional<SeedDate> seed_date_at(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  if (!rest.starts_with("{{")) return std::nullopt;
  rest.remove_prefix(2);
  bool is_ts = false;
  if (rest.starts_with("date")) {
    rest.remove_prefix(4);
  } else if (rest.starts_with("ts")) {
    rest.remove_prefix(2);
    is_ts = true;
  } else {
    return std::nullopt;
  }
  std::int64_t days = 0;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const bool negative = rest[0] == '-';
    rest.remove_prefix(1);
    std::size_t digits = 0;
    bool overflow = false;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      const int d = rest[digits] - '0';
      if (days > (std::numeric_limits<std::int64_t>::max() - d) / 10) overflow = true;
      if (!overflow) days = days * 10 + d;
      ++digits;
    }
    if (digits == 0 || overflow) return std::nullopt;
    if (negative) days = -days;
    rest.remove_prefix(digits);
  }
  if (!rest.starts_with("}}")) return std::nullopt;
  return SeedDate{text.size() - rest.size() + 2, is_ts, days};
}

// The replacement text, or none when the offset leaves the four-digit years.
std::optional<std::string> seed_text(const SeedDate& s, Instant now) {
  // Bounding the offset first keeps the arithmetic below far from overflow.
  constexpr std::int64_t kMaxDays = 10'000 * 366;
  if (s.days > kMaxDays || s.days < -kMaxDays) return std::nullopt;
  const Instant shifted{now.secs + s.days * kSecondsPerDay, 0};
  const Date date = shifted.date();
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  return s.is_ts ? shifted.to_seconds_z() : date.to_string();
}

std::string starter_prefix(std::string_view name) {
  return fmt::format("{}/{}", kStartersFolder, name);
}

// The starter's folder, or the error for an unknown name.
Result<const templates::Entry*> starter_folder(std::string_view name) {
  const templates::Entry* folder =
      is_plain_name(name) ? templates::find(templates::starters_tree(), starter_prefix(name))
                          : nullptr;
  if (folder == nullptr || !folder->is_dir) {
    return std::unexpected(OpError::internal(fmt::format("unknown project starter: {}", name)));
  }
  return folder;
}

// Whether the starter's file at `target` must not be written: something is there already (a link
// leading to something inside included), or a link there leads out of the project. A link leading
// nowhere is replaced, as ever.
bool taken(const store::RootDir& root, const fs::path& target) {
  auto there = store::open_in(root, target, O_PATH);
  return there || store::is_escape(there.error());
}

}  // namespace

std::string apply_seed_dates(std::string_view text, Instant now) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos;) {
    const auto seed = seed_date_at(text, at);
    const auto replacement = seed ? seed_text(*seed, now) : std::nullopt;
    if (!replacement) {
      at = text.find("{{", at + 1);
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(*replacement);
    copied = seed->end;
    at = text.find("{{", copied);
  }
  out.append(text.substr(copied));
  return out;
}

Status copy_embedded_dir(const templates::Entry& folder, std::string_view prefix,
                         const store::RootDir& dest_root, Instant now) {
  for (const templates::Entry& entry : folder.entries) {
    const fs::path target = target_of(entry.path, prefix, dest_root.path());
    if (entry.is_dir) {
      if (auto ok = store::create_folders(dest_root, target); !ok) return ok;
      if (auto ok = copy_embedded_dir(entry, prefix, dest_root, now); !ok) return ok;
      continue;
    }
    if (taken(dest_root, target)) continue;
    if (auto ok = store::create_folders(dest_root, target.parent_path()); !ok) return ok;
    const std::string_view bytes = entry.bytes();
    Status written = is_markdown(target) && unicode::is_valid_utf8(bytes)
                         ? store::atomic_write(dest_root, target, apply_seed_dates(bytes, now))
                         : store::atomic_write(dest_root, target, bytes);
    if (!written) return written;
  }
  return {};
}

Status check_starter(std::string_view name) {
  if (name == kEmptyStarter) return {};
  auto folder = starter_folder(name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return {};
}

Status install_starter(const store::RootDir& root, std::string_view name) {
  if (name == kEmptyStarter) return {};
  auto folder = starter_folder(name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // One reading of the clock, so that all dates of the starter agree with one another.
  return copy_embedded_dir(**folder, starter_prefix(name), root, Instant::now());
}

Status install_default_templates(const store::RootDir& root) {
  for (const auto kind : {templates::TemplateKind::Task, templates::TemplateKind::Doc}) {
    const templates::Entry* folder =
        templates::find(templates::starters_tree(), record::enum_name(kind));
    if (folder == nullptr || !folder->is_dir) continue;
    const fs::path dir = templates::template_dir(root.path(), kind);
    if (auto ok = store::create_folders(root, dir); !ok) return ok;
    for (const templates::Entry& entry : folder->entries) {
      if (entry.is_dir) continue;
      if (!unicode::is_valid_utf8(entry.name())) {
        return std::unexpected(OpError::internal("starter file name invalid"));
      }
      const fs::path target = dir / std::string(entry.name());
      if (taken(root, target)) continue;
      if (auto ok = store::atomic_write(root, target, entry.bytes()); !ok) return ok;
    }
  }
  return {};
}

}  // namespace corvane::templates
