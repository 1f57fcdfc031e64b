/*
 * Checks that quoted includes between the project's folders follow the layer order written in
 * src/layers.txt. The order file is parsed into a layer number per folder, the sources of each
 * listed folder are scanned for includes, and each include's first path component is compared with
 * the folder it stands in. Findings are collected as message strings, so one run reports them
 * together. The parsing and checking functions work on plain text, which lets the later tests feed
 * them small made-up orders and files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = CORVANE_SOURCE_DIR;

// The declared order: each folder's layer, counted from the bottom, and what is wrong with the
// order file itself.
struct Layers {
  // Layer 0 is the bottom. The std::less<> comparator lets find and contains take a
  // std::string_view without building a string first.
  std::map<std::string, int, std::less<>> layer_of;
  std::vector<std::string> problems;
};

// Reads the order file's text: one layer a line from the bottom, folders separated by spaces,
// `#` starting a comment, blank lines skipped.
Layers parse_layers(std::string_view text) {
  Layers layers;
  std::istringstream in{std::string(text)};
  std::string line;
  int layer = 0;
  while (std::getline(in, line)) {
    // The comment is cut before the line is split, so "store parser  # side by side" yields just
    // the two folders.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string folder;
    bool any = false;
    while (words >> folder) {
      any = true;
      // A repeated folder keeps the layer of its first mention, because emplace leaves an existing
      // entry alone. For "common\nstore common\n", common stays at 0, store gets 1 and one problem
      // is recorded.
      if (!layers.layer_of.emplace(folder, layer).second) {
        layers.problems.push_back(fmt::format("folder {} is listed twice", folder));
      }
    }
    // Only a line that named a folder uses up a number, so blank and comment lines leave no gap
    // between layers.
    if (any) ++layer;
  }
  return layers;
}

// The quoted includes of a source text with their line numbers; `<...>` includes name outside
// libraries and are not ours to order.
std::vector<std::pair<int, std::string>> quoted_includes(std::string_view text) {
  std::vector<std::pair<int, std::string>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view rest(line);
    // On a blank line find_first_not_of returns npos, and remove_prefix must not go past the end;
    // the min turns that case into an empty rest. The same guard is needed at each later skip,
    // since the line may end after any piece.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    // The directive must be the first thing on its line, which is why one behind "//" is passed
    // over while "  #  include" is accepted.
    if (!rest.starts_with('#')) continue;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with("include")) continue;
    rest.remove_prefix(7);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with('"')) continue;
    // The search starts behind the opening quote. For "b.h" in quotes the closing one is at index
    // 4, and the 3 characters from index 1 are the path.
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos) continue;
    out.emplace_back(number, std::string(rest.substr(1, close - 1)));
  }
  return out;
}

// What is wrong with the includes of `text`, a file of `folder` shown as `file`: an include of a
// higher layer, of another folder of the same layer, or of no folder the order knows.
std::vector<std::string> include_problems(const Layers& layers, std::string_view folder,
                                          std::string_view file, std::string_view text) {
  std::vector<std::string> out;
  const auto own = layers.layer_of.find(folder);
  if (own == layers.layer_of.end()) return out;  // the missing folder is reported once, elsewhere
  for (const auto& [line, include] : quoted_includes(text)) {
    const auto slash = include.find('/');
    // An include without a slash gets the empty target. Words read from the order file are never
    // empty, so the lookup below misses and the include is reported as not rooted at a folder.
    const std::string target = slash == std::string::npos ? "" : include.substr(0, slash);
    // This has to come before the layer comparison: a folder's layer equals its own, so its
    // internal includes would otherwise be reported as reaching a neighbour. Sub-folders count as
    // the same folder, as only the first component is compared.
    if (target == folder) continue;
    const auto where = fmt::format("{}:{} includes \"{}\"", file, line, include);
    const auto found = layers.layer_of.find(target);
    if (found == layers.layer_of.end()) {
      out.push_back(fmt::format("{}, which is not rooted at a folder of the layer order", where));
    } else if (found->second > own->second) {
      out.push_back(fmt::format("{}: {} is in a higher layer than {}", where, target, folder));
    } else if (found->second == own->second) {
      out.push_back(fmt::format("{}: {} is beside {} in the same layer", where, target, folder));
    }
  }
  return out;
}

// The folders of src/ the order gives no layer.
std::vector<std::string> unplaced_folders(const Layers& layers,
                                          const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& name : folders) {
    if (!layers.layer_of.contains(name)) {
      out.push_back(fmt::format("folder src/{} has no layer in src/layers.txt", name));
    }
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(Layers, EveryIncludeReachesOnlyDown) {
  const fs::path order_file = kSourceDir / "src" / "layers.txt";
  // A file that cannot be opened reads as empty text, and an empty order would report each folder
  // of src/ as unplaced. Stopping here names the real cause instead.
  ASSERT_TRUE(fs::is_regular_file(order_file)) << order_file;
  const Layers layers = parse_layers(read_file(order_file));
  std::vector<std::string> problems = layers.problems;

  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(kSourceDir / "src")) {
    if (entry.is_directory()) folders.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting here and for the files below keeps the
  // report the same from run to run.
  std::sort(folders.begin(), folders.end());
  // The two directions complement each other: this finds folders without a layer, while the loop
  // below finds layer entries without a folder.
  const auto unplaced = unplaced_folders(layers, folders);
  problems.insert(problems.end(), unplaced.begin(), unplaced.end());
  for (const auto& [folder, layer] : layers.layer_of) {
    // A folder of src/, or a folder of programs at the top of the tree such as apps/.
    fs::path dir = kSourceDir / "src" / folder;
    if (!fs::is_directory(dir)) dir = kSourceDir / folder;
    if (!fs::is_directory(dir)) {
      problems.push_back(fmt::format("src/layers.txt names {}, which is no folder", folder));
      // Iterating a directory that does not exist would throw and end the test before the
      // remaining folders are checked.
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cc")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // The listed folder is passed along, not the file's direct parent, so files in nested
      // directories are judged by the layer of their top folder.
      const auto found = include_problems(layers, folder,
                                          file.lexically_relative(kSourceDir).string(),
                                          read_file(file));
      problems.insert(problems.end(), found.begin(), found.end());
    }
  }
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The check itself, on a small order and one-line files.
TEST(Layers, CheckNamesEachWrongInclude) {
  // The comment line and the blank line take no number: common is 0, store and parser share 1, and
  // ops is 2.
  const Layers layers = parse_layers(
      "# bottom first\n"
      "common\n"
      "\n"
      "store parser  # side by side\n"
      "ops\n");
  ASSERT_TRUE(layers.problems.empty()) << joined(layers.problems);
  struct Case {
    const char* name;
    const char* folder;
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lower layers", "ops", "#include \"common/a.h\"\n#include \"store/b.h\"\n", {}},
      {"own folder, sub-folders too", "ops", "#include \"ops/a.h\"\n#include \"ops/x/b.h\"\n", {}},
      {"outside libraries", "store", "#include <ops/a.h>\n#include <fmt/format.h>\n", {}},
      {"commented out", "store", "// #include \"ops/a.h\"\n", {}},
      {"upward",
       "store",
       "#include <string>\n\n#include \"ops/registry.h\"\n",
       {"src/x.cc:3 includes \"ops/registry.h\": ops is in a higher layer than store"}},
      {"spaced directive", "common", "  #  include \"store/b.h\"\n",
       {"src/x.cc:1 includes \"store/b.h\": store is in a higher layer than common"}},
      {"same layer", "store", "#include \"parser/task_file.h\"\n",
       {"src/x.cc:1 includes \"parser/task_file.h\": parser is beside store in the same layer"}},
      {"unknown folder", "ops", "#include \"gui/a.h\"\n#include \"b.h\"\n",
       {"src/x.cc:1 includes \"gui/a.h\", which is not rooted at a folder of the layer order",
        "src/x.cc:2 includes \"b.h\", which is not rooted at a folder of the layer order"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name src/x.cc only appears in messages and no such file is opened; the folder argument
    // decides the layer.
    EXPECT_EQ(include_problems(layers, c.folder, "src/x.cc", c.text), c.want);
  }
}

TEST(Layers, OrderFilePlacesEachFolderOnce) {
  EXPECT_EQ(parse_layers("common\nstore common\n").problems,
            std::vector<std::string>{"folder common is listed twice"});
  const Layers layers = parse_layers("a\nb c\n\nd\n");
  // The blank line before d must not raise its layer to 3, and b and c share layer 1 because they
  // stand on one line.
  EXPECT_EQ(layers.layer_of, (std::map<std::string, int, std::less<>>{
                                 {"a", 0}, {"b", 1}, {"c", 1}, {"d", 2}}));
  EXPECT_EQ(unplaced_folders(layers, {"a", "c", "themes"}),
            std::vector<std::string>{"folder src/themes has no layer in src/layers.txt"});
}

}  // namespace
}  // namespace corvane
