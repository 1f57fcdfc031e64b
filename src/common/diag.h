#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace corvane::diag {

enum class Level { Error, Warn, Info, Debug, Trace };

// One diagnostic event: where it comes from (a module path such as "corvane::index"), its level,
// its message and structured fields.
struct Event {
  std::string target;
  Level level = Level::Info;
  std::string message;
  std::vector<std::pair<std::string, json::Value>> fields;
};

// Receives every event that passes the enabled test.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void emit(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr: events are dropped); returns the previous one. The
// sink must outlive every emit that may still be running on another thread.
Sink* set_sink(Sink* sink);

// Whether an event of this target and level would be kept; lets callers skip building fields.
bool enabled(std::string_view target, Level level);

// Hands the event to the installed sink, if any and if it is enabled.
void emit(Event event);

// Convenience for the common case.
void warn(std::string_view target, std::string message,
          std::vector<std::pair<std::string, json::Value>> fields = {});

// Shows the user a line outside any command's output (the front end's standard error).
using NoticePrinter = void (*)(std::string_view line);

// Installs the printer of notices (nullptr: none); returns the previous one.
NoticePrinter set_notice_printer(NoticePrinter printer);

// Tells the user one line about something the library mended on its own, while a command ran:
// through the installed printer, to every live `NoticeKeeper`, and as a warning event of
// `target`.
void notice(std::string_view target, std::string line);

// Keeps the notices told while it is alive, from any thread, besides their printing: for a front
// end whose user does not read standard error, such as a server's client, which gets them with
// its next answer. A line told again before it was taken is kept once; past `kMaxKept` lines, the
// others are only counted.
class NoticeKeeper {
 public:
  static constexpr std::size_t kMaxKept = 32;

  NoticeKeeper();
  ~NoticeKeeper();
  NoticeKeeper(const NoticeKeeper&) = delete;
  NoticeKeeper& operator=(const NoticeKeeper&) = delete;

  // The lines kept since the last take, in the order they were told, and a last line saying how
  // many more there were when some were only counted.
  std::vector<std::string> take();

  // Keeps one line; `notice` calls it.
  void keep(std::string_view line);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::size_t left_out_ = 0;
};

// Collects every event while alive; for tests.
class ScopedCapture : public Sink {
 public:
  ScopedCapture();
  ~ScopedCapture() override;
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  bool enabled(std::string_view, Level) const override { return true; }
  void emit(const Event& event) override;
  std::vector<Event> events() const;

 private:
  Sink* prev_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace corvane::diag
