#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/diag.h"
#include "common/time.h"
#include "logging/filter.h"
#include "logging/writer.h"

namespace corvane::logging {

// The event as one compact JSON object with its line feed: "timestamp" (UTC, six fraction
// digits, "Z"), "level", "fields" ("message" first, then the event's fields), "target".
std::string format_event_line(const diag::Event& event, const Instant& at);

// Writes the whole text to standard error with one lock held, so that lines from different
// threads never interleave.
void write_stderr(std::string_view text);

// The log file output: its own filter and the background writer's sending end.
struct FileOutput {
  Filter filter;
  NonBlockingWriter writer;
};

// The process-wide event sink: each event is formatted once on the emitting thread, written to
// standard error when that output's filter keeps it, and queued for the log file when the file
// output's filter keeps it.
class Subscriber : public diag::Sink {
 public:
  using LineOutput = std::function<void(std::string_view)>;

  Subscriber(Filter stderr_filter, std::optional<FileOutput> file, LineOutput err = write_stderr)
      : stderr_filter_(std::move(stderr_filter)), file_(std::move(file)), err_(std::move(err)) {}

  bool enabled(std::string_view target, diag::Level level) const override;
  void emit(const diag::Event& event) override;

 private:
  Filter stderr_filter_;
  std::optional<FileOutput> file_;
  LineOutput err_;
};

}  // namespace corvane::logging
