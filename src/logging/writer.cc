/*
 * Moves finished log lines from emitting threads to one file per date without making those threads
 * wait for the disk. NonBlockingWriter pushes into a LineQueue shared with a background thread,
 * where run_writer takes lines in batches and passes them to the DailyFileWriter that thread owns.
 * Closing the queue ends the loop once the remaining lines are written.
 */
#include "logging/writer.h"

#include <fcntl.h>

#include <system_error>
#include <utility>

namespace corvane::logging {
namespace {

std::expected<Fd, IoError> open_append(const std::filesystem::path& path) {
  return open_file(path, O_WRONLY | O_APPEND | O_CREAT);
}

void run_writer(LineQueue& queue, DailyFileWriter& file) {
  std::string batch;
  while (true) {
    std::deque<QueuedLine> lines = queue.pop_all();
    if (lines.empty()) return;
    // Consecutive lines of one date go out in one write.
    for (std::size_t i = 0; i < lines.size();) {
      const Date date = lines[i].date;
      batch.clear();
      // Lines dated A, A, B make two writes, one with both A lines and one with B, so a batch that
      // spans midnight is still split between files.
      for (; i < lines.size() && lines[i].date == date; ++i) batch += lines[i].text;
      // Nobody could be told about a failed write; the next batch tries again.
      (void)file.write(date, batch);
    }
  }
}

}  // namespace

std::string log_file_name(const Date& date) {
  return std::string(kLogFilePrefix) + "." + date.to_string();
}

std::expected<DailyFileWriter, IoError> DailyFileWriter::open(std::filesystem::path dir,
                                                              Date today) {
  auto fd = open_append(dir / log_file_name(today));
  if (!fd) return std::unexpected(fd.error());
  return DailyFileWriter(std::move(dir), today, std::move(*fd));
}

std::expected<void, IoError> DailyFileWriter::write(const Date& date, std::string_view bytes) {
  if (date != date_) {
    auto fd = open_append(dir_ / log_file_name(date));
    if (!fd) return std::unexpected(fd.error());
    // The descriptor and date change together, after the open has succeeded; on failure the old
    // pair stays and the next write for the new date tries again.
    fd_ = std::move(*fd);
    date_ = date;
  }
  return write_all(fd_.get(), bytes);
}

bool LineQueue::push(QueuedLine line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::deque<QueuedLine> LineQueue::pop_all() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  return std::exchange(lines_, {});
}

void LineQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void NonBlockingWriter::write(const Date& date, std::string line) const {
  (void)queue_->push(QueuedLine{date, std::move(line)});
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable terminates the process, so the old thread
    // is drained and joined first.
    stop();
    queue_ = std::move(other.queue_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void WriterGuard::stop() {
  // The close must precede the join, or the join would wait forever on a writer asleep in pop_all.
  // A moved-from guard has no queue and nothing to join.
  if (queue_) queue_->close();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::pair<NonBlockingWriter, WriterGuard>, IoError> make_non_blocking(
    DailyFileWriter file, std::size_t capacity) {
  auto queue = std::make_shared<LineQueue>(capacity);
  std::thread thread;
  try {
    // The thread holds its own share of the queue, which therefore outlives both returned ends if
    // need be.
    thread = std::thread([queue, f = std::move(file)]() mutable { run_writer(*queue, f); });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return std::pair{NonBlockingWriter(queue), WriterGuard(queue, std::move(thread))};
}

}  // namespace corvane::logging
