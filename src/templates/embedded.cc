#include "templates/embedded.h"

#include <string>

namespace corvane::templates {

std::string_view Entry::name() const {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// The path with empty components dropped, in the form the tree's own paths have.
std::string normalized(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) {
      if (!out.empty()) out += '/';
      out.append(path.substr(i, end - i));
    }
    i = end + 1;
  }
  return out;
}

const Entry* find_normalized(const Entry& folder, std::string_view path) {
  for (const Entry& e : folder.entries) {
    if (e.path == path) return &e;
    if (e.is_dir && path.size() > e.path.size() && path.starts_with(e.path) &&
        path[e.path.size()] == '/') {
      if (const Entry* found = find_normalized(e, path)) return found;
    }
  }
  return nullptr;
}

}  // namespace

const Entry* find(const Entry& folder, std::string_view path) {
  // A leading '/' makes a path absolute; no entry of a tree is.
  if (path.starts_with('/')) return nullptr;
  const std::string wanted = normalized(path);
  if (wanted.empty()) return nullptr;
  return find_normalized(folder, wanted);
}

}  // namespace corvane::templates
