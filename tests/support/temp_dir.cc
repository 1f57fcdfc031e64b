/*
 * Gives tests a folder of their own and the means to fill it, read files back and take a snapshot
 * of a tree. TempDir makes the folder when constructed and removes it when destroyed, whatever
 * permissions the test left there. files_in builds on read_file, so a file it cannot read also
 * fails the test.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace corvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that tests compare with paths the library canonicalizes itself.
  path_ = std::filesystem::canonical(made);
}

TempDir::~TempDir() {
  // Errors are collected here and ignored, since a destructor must not throw; at worst something
  // stays behind.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions follows links, so a linked folder is skipped lest one outside the tree
    // be changed. The change comes before the iterator's increment, which has to open this folder
    // to go into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator visits only what is below path_, not path_ itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
  // `rel` must be relative: joining an absolute path would drop path_ altogether.
  std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << p;
    return {};
  }
  std::ostringstream ss;
  // An empty file sets the stream's fail bit here, but the result is still the empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::size_t> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::size_t> files;
  // The iterator would throw on a missing folder.
  if (dir.empty() || !std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // This follows links, so a link to a regular file is listed with the hash of its target's
    // content.
    if (e.is_regular_file())
      files[e.path().native()] = std::hash<std::string>()(read_file(e.path()));
  }
  return files;
}

}  // namespace corvane::testing
