/*
 * Passes diagnostic events to one process-wide sink, and notices to a printer, to the live keepers
 * and then to the sink as warnings. The sink and the printer are atomic pointers swapped whole, so
 * finding them takes no lock; the list of keepers has a mutex. A keeper stays on that list for its
 * lifetime, and a capture is a sink that puts back the one it replaced.
 */
#include "common/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace corvane::diag {
namespace {

std::atomic<Sink*> g_sink{nullptr};
std::atomic<NoticePrinter> g_printer{nullptr};

std::mutex g_keepers_mu;
std::vector<NoticeKeeper*> g_keepers;

}  // namespace

Sink* set_sink(Sink* sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

bool enabled(std::string_view target, Level level) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(target, level);
}

void emit(Event event) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->enabled(event.target, event.level)) sink->emit(event);
}

void warn(std::string_view target, std::string message,
          std::vector<std::pair<std::string, json::Value>> fields) {
  emit(Event{std::string(target), Level::Warn, std::move(message), std::move(fields)});
}

NoticePrinter set_notice_printer(NoticePrinter printer) {
  return g_printer.exchange(printer, std::memory_order_acq_rel);
}

void notice(std::string_view target, std::string line) {
  if (NoticePrinter printer = g_printer.load(std::memory_order_acquire)) printer(line);
  {
    // Held while the keepers are called, so that none can leave the list and be destroyed during
    // the loop. This mutex comes first, then the keeper's own; the opposite order elsewhere could
    // deadlock.
    std::lock_guard lock(g_keepers_mu);
    for (NoticeKeeper* keeper : g_keepers) keeper->keep(line);
  }
  warn(target, std::move(line));
}

NoticeKeeper::NoticeKeeper() {
  std::lock_guard lock(g_keepers_mu);
  g_keepers.push_back(this);
}

NoticeKeeper::~NoticeKeeper() {
  std::lock_guard lock(g_keepers_mu);
  std::erase(g_keepers, this);
}

void NoticeKeeper::keep(std::string_view line) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(lines_, line) != lines_.end()) return;
  if (lines_.size() < kMaxKept) {
    lines_.emplace_back(line);
  } else {
    // A line that found no room is not remembered, so telling it again counts again.
    ++left_out_;
  }
}

std::vector<std::string> NoticeKeeper::take() {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines = std::exchange(lines_, {});
  if (left_out_ > 0) {
    lines.push_back(fmt::format("and {} more warning{}, told on standard error only", left_out_,
                                left_out_ == 1 ? "" : "s"));
  }
  left_out_ = 0;
  return lines;
}

ScopedCapture::ScopedCapture() : prev_(set_sink(this)) {}

// Captures that overlap must end in reverse order, or a sink already gone is put back.
ScopedCapture::~ScopedCapture() { set_sink(prev_); }

void ScopedCapture::emit(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

std::vector<Event> ScopedCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace corvane::diag
