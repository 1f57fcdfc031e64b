#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "store/root_dir.h"

// A copy of what can be read of an index file that SQLite does not read as it stands, made for
// the carry of its history: an empty file whose pages are all in its log (SQLite removes such a
// log unread), a file beside a log SQLite refuses, or a header SQLite refuses. SQLite then reads
// the copy as it reads any database, and the carry finds in it every row it can.
namespace corvane::index::recovery {

// The copy's name in `.corvane`, beside the live file. No copy of the old file that is kept has
// it, and nothing but the replacement that makes it opens it; a kept copy read row by row
// (`repair::merge_kept_copy`) takes the name, under the project lock, for the scratch index it
// reads into.
inline constexpr std::string_view kReadable = "index.db.readable";

// What the copy had to be given beyond the file's own pages.
struct ReadableCopy {
  // Whether its header names another schema format or read version than the file's: one SQLite
  // knows, in place of one it does not. Rows read under it were read as SQLite never would.
  bool header_mended = false;
  // Whether the log beside the file commits pages the copy leaves out: a log SQLite refuses
  // (`pages::DatabasePages::log_holds_more`), whose pages are not the file's own.
  bool log_left_out = false;
};

// Writes `to` anew in the folder with the pages of the database `from` as its file and log give
// them: the log's newest committed copy of a page where SQLite would apply the log (and beside a
// file of no bytes, whose log SQLite removes unread), the file's own page where not (a log SQLite
// refuses is left out). The header names the rollback journal's format (the log is folded in, and
// the copy has none), its page count, and the highest schema format and read version SQLite knows
// when it names higher ones. No page is placed past the number of pages the file and its log hold
// together: a crafted page number never sizes the copy. Nothing when they give no database (no
// first page with a valid page size).
[[nodiscard]] Result<std::optional<ReadableCopy>> write_readable_copy(const store::RootDir& data,
                                                                      std::string_view from,
                                                                      std::string_view to);

}  // namespace corvane::index::recovery
