#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/run.h"
#include "index/held_folder_vfs.h"
#include "support/console.h"
#include "support/index_faults.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// Without /proc the index cannot be opened through its folder: init refuses before it writes
// anything of the project, into a new folder as into one that is there.
TEST(Init, WithoutDescriptorLinksNothingIsWritten) {
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there ? "an empty folder" : "a new folder");
    testing::TempDir dir;
    const fs::path at = dir / "demo";
    if (there) fs::create_directory(at);
    testing::ScopedNoDescriptorLinks no_proc;
    testing::TestConsole io;
    const std::vector<std::string> args = {"corvane-cli", "init",      at.string(), "--name",
                                           "Demo",        "--starter", "sample"};
    EXPECT_EQ(run(args, io.console), 4);
    EXPECT_EQ(io.err.text,
              fmt::format("error: filesystem error at {}: {} does not lead to the open folder (is "
                          "/proc mounted?); Corvane opens the index's files through it\n",
                          at.string(), index::sqlite::descriptor_links()));
    EXPECT_EQ(io.out.text, "");
    EXPECT_EQ(fs::exists(at), there);
    if (there) {
      EXPECT_TRUE(fs::is_empty(at));
    }
  }
}

}  // namespace
}  // namespace corvane::cli
