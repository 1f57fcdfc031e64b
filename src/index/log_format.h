#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The bytes of SQLite's write-ahead log and of its map (the log's index, in memory that every
// process with the database open shares, kept in the "-shm" file), as far as the program reads
// them itself: to tell whether the log at a database's name holds the frames the map names, and
// to read a damaged index's pages. Every number here may be crafted; callers bound what they read.
namespace corvane::index::wal {

// The files SQLite keeps beside a database by its name: its write-ahead log, the log's map, and a
// rollback journal (looked for at every opening, even in WAL mode).
inline constexpr std::string_view kLogSuffix = "-wal";
inline constexpr std::string_view kMapSuffix = "-shm";
inline constexpr std::string_view kJournalSuffix = "-journal";

// The log and the map of the database `db`.
std::string log_of(std::string_view db);
std::string map_of(std::string_view db);

// The log's header: the magic number (its last bit names the checksums' byte order), the format
// version, the page size, the checkpoint's sequence number, the two salts of the current run of
// the log, and a checksum; then frames, each a header (the page's number, the database's size in
// pages after a commit or 0, the salts again, the running checksum) and the page.
inline constexpr std::uint32_t kMagic = 0x377f0682;
inline constexpr std::uint32_t kFormat = 3007000;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kPageSizeAt = 8;
inline constexpr std::size_t kSaltsAt = 16;
inline constexpr std::size_t kFrameHeaderBytes = 24;

// Whether `magic` (read big-endian) is a log's.
constexpr bool is_magic(std::uint32_t magic) { return (magic & ~1U) == kMagic; }

// The two salts of a run of the log, which every frame of the run repeats and the map copies: a
// log whose salts are not the map's is not the run the map names.
using Salts = std::array<unsigned char, 8>;

// The bytes a log holds when it holds `frames` frames of `page_size` bytes, its header included.
std::uint64_t log_bytes(std::uint32_t frames, std::uint32_t page_size);

// The salts of the log open at `fd`, from its header; nothing when it holds no header of a log.
std::optional<Salts> log_salts(int fd);

// The map's header, as the processes that use it last wrote it.
struct MapHeader {
  // Frames the log holds (`mxFrame`), and how many of them are in the database file already
  // (`nBackfill`).
  std::uint32_t frames = 0;
  std::uint32_t folded = 0;
  std::uint32_t page_size = 0;
  Salts salts{};

  friend bool operator==(const MapHeader&, const MapHeader&) = default;
};

// The header of the map mapped at `mapped` (its first region), when it is one SQLite wrote whole:
// both copies alike, initialised, its checksum right. Reads memory other processes write.
std::optional<MapHeader> map_header(const volatile unsigned char* mapped);

// The size of the first region of a map, as SQLite maps it.
inline constexpr int kMapRegion = 32768;

// Takes from the map open at `fd` (read and written through the file: every process that has it
// mapped sees the change) the power to fold its log into a database file. A process that still
// holds a log taken away from under the index, and the map beside it, folds that log when it
// closes as the last user of the database file, whatever the file holds by then. Its header then
// names a database larger than any file and log can give, with nothing of its log folded yet, so
// that such a fold fails before it writes a page, and before it removes the log and map that then
// bear the names (a fold that succeeds removes them by name). Reads of the log's frames through
// the map are left as they were. A map whose header SQLite did not write whole is left as it is,
// and so is one that names no frame: there is nothing to fold. Whether the map was changed.
bool retire_map(int fd);

}  // namespace corvane::index::wal
