#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::index {

// The SQLite release that last wrote a database, as its header records it (3045001 for 3.45.1):
// read from the newest committed copy of the first page, which in write-ahead-log mode may still
// sit in the `-wal` file beside the database. Absent when the header does not tell (a program
// changed the file without recording its release, or there is no readable database header).
// Reads the files without SQLite, so a schema SQLite cannot load does not stop it.
std::optional<std::uint32_t> last_writer_version(const std::filesystem::path& db_path);

// A SQLite version number as its release is named: "3.45.1" for 3045001.
std::string sqlite_release(std::uint32_t version);

}  // namespace corvane::index
