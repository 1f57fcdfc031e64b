/*
 * Formats diagnostic events as JSON lines and sends each to standard error, the log file or both.
 * Subscriber::emit asks each output's filter separately, builds the line once and hands it on; the
 * file part is optional. Calls to write_stderr share one mutex.
 */
#include "logging/subscriber.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "common/fd.h"
#include "common/json.h"

namespace corvane::logging {
namespace {

std::mutex& stderr_mutex() {
  static std::mutex mu;
  return mu;
}

// "2026-03-09T12:00:00.123456Z": microseconds, truncated.
std::string timestamp_text(const Instant& at) {
  // A second of the day of 45296 prints as 12:34:56, being 45296 / 3600, 45296 / 60 % 60 and 45296
  // % 60.
  const std::int64_t secs_of_day = at.secs - at.date().days_since_epoch() * 86'400;
  return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", at.date().to_string(), secs_of_day / 3600,
                     secs_of_day / 60 % 60, secs_of_day % 60, at.nanos / 1000);
}

}  // namespace

std::string format_event_line(const diag::Event& event, const Instant& at) {
  json::Ordered fields = json::Ordered::object();
  fields["message"] = event.message;
  for (const auto& [key, value] : event.fields) fields.emplace(key, json::to_ordered(value));

  json::Ordered line = json::Ordered::object();
  line["timestamp"] = timestamp_text(at);
  line["level"] = level_name(event.level);
  line["fields"] = std::move(fields);
  line["target"] = event.target;
  std::string text = json::to_compact(line);
  text += '\n';
  return text;
}

void write_stderr(std::string_view text) {
  // write_all may need several writes, and the lock keeps texts of different threads from mixing.
  std::lock_guard lock(stderr_mutex());
  // A closed or broken standard error cannot be reported anywhere.
  (void)write_all(STDERR_FILENO, text);
}

bool Subscriber::enabled(std::string_view target, diag::Level level) const {
  return stderr_filter_.enabled(target, level) || (file_ && file_->filter.enabled(target, level));
}

void Subscriber::emit(const diag::Event& event) {
  const bool to_stderr = stderr_filter_.enabled(event.target, event.level);
  const bool to_file = file_ && file_->filter.enabled(event.target, event.level);
  if (!to_stderr && !to_file) return;
  // One instant serves both the timestamp and the date given to the writer, so the two agree
  // around midnight.
  const Instant now = Instant::now();
  std::string line = format_event_line(event, now);
  if (to_stderr) err_(line);
  // Comes last because the line is moved away here.
  if (to_file) file_->writer.write(now.date(), std::move(line));
}

}  // namespace corvane::logging
