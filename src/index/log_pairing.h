#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Which database file a write-ahead log belongs to, and whether a log holds the frames its map
// names.
//
// SQLite pairs a database and its log by name alone: the log at `<db>-wal` is applied to whatever
// file is at `<db>` then, and the map at `<db>-shm` (the log's index, in memory shared by every
// process that has the database open) is trusted over the log while any process keeps it. So a
// database file renamed over the one a log was written for meets that log's frames; a log removed
// or replaced under processes that hold it leaves the map naming frames that only their
// descriptors reach; a log cut short leaves the map naming frames past its end. SQLite notices
// none of these. Beside a log the program keeps a record (`<db>-wal-owner`) of the database file
// and the log file its frames were written for, written before the first frame of each new run
// of the log goes in, and judges a log by that record and by the map that names its frames.
namespace corvane::index::sqlite {

// The identity of a file: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The two salts a log's header holds, which every frame of the current run of the log repeats and
// the map copies: a log whose salts are not the map's is not the log the map names.
using Salts = std::array<unsigned char, 8>;

// A map's header, as the processes that use it last wrote it.
struct MapHeader {
  // Frames the log holds (`mxFrame`), and how many of them are in the database file already
  // (`nBackfill`).
  std::uint32_t frames = 0;
  std::uint32_t folded = 0;
  std::uint32_t page_size = 0;
  Salts salts{};
};

// The header of the map mapped at `mapped` (its first 136 bytes), when it is one SQLite wrote
// whole: both copies alike, initialised, its checksum right.
std::optional<MapHeader> map_header(const volatile unsigned char* mapped);

// The salts of the log open at `fd`, from its header; nothing when it holds no header.
std::optional<Salts> log_salts(int fd);

// The bytes a log holds when it holds `frames` frames of `page_size` bytes, its header included.
std::uint64_t log_bytes(std::uint32_t frames, std::uint32_t page_size);

// Whether the log holds every frame the map names that is not in the database file yet: the log
// of `size` bytes with `salts` is the one the map names, and no shorter than its frames.
bool holds_unfolded(const MapHeader& map, std::uint64_t size, const std::optional<Salts>& salts);

// The name of the record beside the log `log_name`.
std::string owner_record_name(std::string_view log_name);

// Whose frames the log `log` (named `log_name` in the folder open at `folder`) holds, by the
// record: those of the database file `db` (`This`); those of another database file
// (`OtherDatabase`: a file renamed over `db`'s place since); `db`'s frames are in another log
// (`OtherLog`: this one was put in that one's place); nothing known (no record, or one that names
// neither file: a project copied whole, a log an earlier release wrote).
enum class Owner { Unknown, This, OtherDatabase, OtherLog };
Owner log_owner(int folder, std::string_view log_name, FileId db, FileId log);

// The database file the record beside `log_name` names, when it names one.
std::optional<FileId> recorded_database(int folder, std::string_view log_name);

// Makes the record say that the log `log` holds frames of the database file `db`, unless it says so
// already; the record file takes `mode`. 0 or the errno value of the failure.
int claim_log(int folder, std::string_view log_name, FileId db, FileId log, mode_t mode);

// Removes the record beside `log_name`; nothing there is no error.
void remove_owner_record(int folder, std::string_view log_name);

}  // namespace corvane::index::sqlite
