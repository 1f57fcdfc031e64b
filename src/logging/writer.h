#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/fd.h"
#include "common/io_error.h"
#include "common/time.h"

namespace corvane::logging {

// Log files are this prefix, a dot and the UTC date: "corvane.log.2026-03-09".
inline constexpr std::string_view kLogFilePrefix = "corvane.log";

// How many lines may wait for the background writer before new ones are dropped.
inline constexpr std::size_t kQueueLines = 128'000;

// The name of the log file of a UTC date.
std::string log_file_name(const Date& date);

// Appends lines to the day's file in one folder, moving to a new file when the date of the lines
// changes. Files are opened for appending, created when missing, never truncated.
class DailyFileWriter {
 public:
  // Opens the file of the given date at once, so that a failure shows at set-up.
  [[nodiscard]] static std::expected<DailyFileWriter, IoError> open(std::filesystem::path dir,
                                                                    Date today);

  // Appends bytes to the file of the date, opening that file first when the date differs from
  // the last one.
  [[nodiscard]] std::expected<void, IoError> write(const Date& date, std::string_view bytes);

 private:
  DailyFileWriter(std::filesystem::path dir, Date date, Fd fd)
      : dir_(std::move(dir)), date_(date), fd_(std::move(fd)) {}

  std::filesystem::path dir_;
  Date date_;
  Fd fd_;
};

// One finished log line and the UTC date it belongs to.
struct QueuedLine {
  Date date;
  std::string text;
};

// A bounded queue of lines between emitting threads and the one background writer.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds a line without waiting; false (and the line dropped) when the queue is full or closed.
  bool push(QueuedLine line);
  // Waits for lines and takes all of them; empty only once the queue is closed and drained.
  std::deque<QueuedLine> pop_all();
  // Refuses further lines; lines already queued can still be taken.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<QueuedLine> lines_;
  bool closed_ = false;
};

// The sending end of the background writer: queues lines, never blocks on the file. Copies
// share one queue.
class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
  // Queues the line; a full or stopped writer drops it silently.
  void write(const Date& date, std::string line) const;

 private:
  std::shared_ptr<LineQueue> queue_;
};

// Keeps the background writer thread running. Stopping (or destroying) the guard writes every
// line still queued and joins the thread; lines sent afterwards are dropped.
class WriterGuard {
 public:
  WriterGuard(std::shared_ptr<LineQueue> queue, std::thread thread)
      : queue_(std::move(queue)), thread_(std::move(thread)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() { stop(); }

  void stop();

 private:
  std::shared_ptr<LineQueue> queue_;
  std::thread thread_;
};

// Starts the background thread that appends queued lines, in order, to the file writer; fails
// when the system refuses a new thread.
[[nodiscard]] std::expected<std::pair<NonBlockingWriter, WriterGuard>, IoError> make_non_blocking(
    DailyFileWriter file, std::size_t capacity = kQueueLines);

}  // namespace corvane::logging
