#include "project/pending_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/file_id.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "common/unicode.h"
#include "project/data_dir.h"
#include "project/project_lock.h"

namespace corvane {

namespace fs = std::filesystem;

struct PendingChanges::List {
  List(ProjectLock l, FileId d, store::RootDir dd, fs::path b)
      : lock(std::move(l)),
        folder(d),
        data(std::move(dd)),
        file(data.path() / kPendingChangesName),
        base(std::move(b)) {}
  // The list goes while the lock is still held.
  ~List() {
    fd.close();
    if (!keep) ::unlinkat(data.fd(), std::string(kPendingChangesName).c_str(), 0);
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  ProjectLock lock;
  // The identity of the project's data folder.
  FileId folder;
  store::RootDir data;
  // As messages name the list.
  fs::path file;
  // The canonical root the lines are relative to.
  fs::path base;
  Fd fd;
  bool keep = false;
  std::set<std::string> named;
};

namespace {

// The lists this thread has open, by the identity of their project's data folder.
thread_local std::vector<std::weak_ptr<PendingChanges::List>> t_lists;

std::shared_ptr<PendingChanges::List> open_here(const struct stat& data) {
  std::erase_if(t_lists, [](const auto& w) { return w.expired(); });
  for (const auto& w : t_lists) {
    auto list = w.lock();
    if (list && list->folder.is(data)) return list;
  }
  return nullptr;
}

bool exists_already(const OpError& error) {
  const IoError* cause = error.cause();
  return cause != nullptr && cause->code == EEXIST;
}

// Opens the list for appending. A list that a killed process left is added to and kept for
// whoever works it off; a link or special file under the name is never written through.
Status open_list(PendingChanges::List& list) {
  constexpr int kCreate = O_WRONLY | O_APPEND | O_CREAT | O_EXCL;
  auto created = open_data_file(list.data, kPendingChangesName, kCreate);
  if (created) {
    list.fd = std::move(*created);
    return {};
  }
  if (!exists_already(created.error())) return std::unexpected(std::move(created.error()));
  if (auto existing =
          open_data_file(list.data, kPendingChangesName, O_WRONLY | O_APPEND | O_NONBLOCK)) {
    struct stat st {};
    if (::fstat(existing->get(), &st) == 0 && S_ISREG(st.st_mode)) {
      list.fd = std::move(*existing);
      list.keep = true;
      return {};
    }
  }
  if (::unlinkat(list.data.fd(), std::string(kPendingChangesName).c_str(), 0) != 0) {
    return std::unexpected(OpError::fs_errno(list.file, errno));
  }
  created = open_data_file(list.data, kPendingChangesName, kCreate);
  if (!created) return std::unexpected(std::move(created.error()));
  list.fd = std::move(*created);
  return {};
}

}  // namespace

fs::path pending_changes_path(const fs::path& root) {
  return root / kDataDirName / kPendingChangesName;
}

namespace {

// Whether a UTF-8 name holds a control character: C0, DEL or C1 (U+0080 to U+009F, encoded as
// C2 80 to C2 9F).
bool has_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xa0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> pending_line(std::string_view path) {
  if (!unicode::is_valid_utf8(path)) {
    // Never read as JSON: a JSON text is UTF-8.
    if (path.find('\n') == std::string_view::npos) return std::string(path);
    return std::nullopt;
  }
  // A plain line, as earlier releases wrote and read it; JSON only for a name that a line could
  // not carry as it is or that would read as JSON.
  if (!path.empty() && !path.starts_with('"') && !has_control(path)) return std::string(path);
  std::string line;
  json::append_string(line, path);
  return line;
}

std::vector<std::string> pending_paths(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() == '"') {
      if (auto node = json::parse_node(line); node && node->type == json::Node::Type::String) {
        paths.push_back(std::move(node->str));
        continue;
      }
    }
    paths.emplace_back(line);
  }
  return paths;
}

Result<PendingChanges> PendingChanges::begin(const Project& project,
                                             const std::vector<fs::path>& paths) {
  // Waits for other processes; within this thread the lock is shared.
  auto lock = ProjectLock::acquire(project.data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  struct stat st {};
  if (::fstat(project.data_dir.fd(), &st) != 0) {
    return std::unexpected(OpError::fs_errno(project.data_dir.path(), errno));
  }
  std::shared_ptr<List> list = open_here(st);
  if (!list) {
    list = std::make_shared<List>(std::move(*lock), FileId::of(st), project.data_dir,
                                  project.root);
    if (auto ok = open_list(*list); !ok) {
      list->keep = true;  // nothing of this scope's own to remove
      return std::unexpected(std::move(ok.error()));
    }
    t_lists.push_back(list);
  }
  PendingChanges scope(std::move(list));
  if (auto ok = scope.add(paths); !ok) return std::unexpected(std::move(ok.error()));
  return scope;
}

Status PendingChanges::add(const std::vector<fs::path>& paths) {
  std::string text;
  for (const fs::path& p : paths) {
    const fs::path rel = p.is_absolute() ? p.lexically_relative(list_->base) : p;
    std::string name = rel.empty() ? p.native() : rel.native();
    if (list_->named.contains(name)) continue;
    auto line = pending_line(name);
    if (!line) {
      return std::unexpected(OpError::fs(
          list_->file, IoError::custom(IoErrorKind::InvalidInput,
                                       "a file name that is not UTF-8 and holds a line break "
                                       "cannot be listed")));
    }
    list_->named.insert(std::move(name));
    text += *line;
    text += '\n';
  }
  if (auto ok = write_all(list_->fd.get(), text); !ok) {
    return std::unexpected(OpError::fs(list_->file, std::move(ok.error())));
  }
  return {};
}

void PendingChanges::keep() { list_->keep = true; }

}  // namespace corvane
