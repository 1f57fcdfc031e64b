#pragma once

#include <span>
#include <string_view>

namespace corvane::templates {

// One entry of a tree of files compiled into the program: a folder with its entries, or a file
// with its bytes. Paths are relative to the tree's root, '/'-separated and complete (not only the
// last name); the entries of a folder are in ascending byte order of their paths.
struct Entry {
  std::string_view path;
  bool is_dir = false;
  std::span<const unsigned char> data;  // a file's bytes
  std::span<const Entry> entries;       // a folder's entries

  // A file's bytes as text.
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
  // The last component of the path.
  std::string_view name() const;
};

// The entry below `folder` whose path equals the relative `path`, compared component by component
// (so repeated or trailing '/' do not matter) and case-sensitively, searching sub-folders depth
// first; nullptr when there is none.
const Entry* find(const Entry& folder, std::string_view path);

// The built-in templates and starter projects: folders "task", "doc" and "project/<starter>".
const Entry& starters_tree();

// The built-in themes: one "<id>.json" file per theme at the top level.
const Entry& themes_tree();

}  // namespace corvane::templates
