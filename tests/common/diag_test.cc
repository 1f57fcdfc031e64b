/*
 * Checks how diagnostic events reach the one installed sink, which is state shared by the whole
 * process. Without a sink events vanish; a scoped capture takes over from the installed sink,
 * accepts even trace events, and puts the old one back when it ends. Since the sink outlives a
 * single test, each test here leaves none installed.
 */
#include "common/diag.h"

#include <gtest/gtest.h>

namespace corvane::diag {
namespace {

// Keeps only warnings and errors of one target.
class FilteringSink : public Sink {
 public:
  bool enabled(std::string_view target, Level level) const override {
    return target == "corvane::index" && level <= Level::Warn;
  }
  // Does not check the filter again, so the final comparison of messages shows that events refused
  // by enabled() are stopped before they get here.
  void emit(const Event& event) override { messages.push_back(event.message); }
  std::vector<std::string> messages;
};

TEST(Diag, WithoutSinkEventsAreDropped) {
  ASSERT_EQ(set_sink(nullptr), nullptr);
  EXPECT_FALSE(enabled("corvane::index", Level::Error));
  warn("corvane::index", "nobody listens");
}

TEST(Diag, CaptureCollectsAndRestoresThePreviousSink) {
  FilteringSink outer;
  set_sink(&outer);
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled("anything", Level::Trace));
    warn("corvane::index", "stale row", {{"path", "tasks/T-1.md"}, {"rows", 2}});
    emit(Event{"corvane::search", Level::Debug, "query", {}});

    const std::vector<Event> got = capture.events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].target, "corvane::index");
    EXPECT_EQ(got[0].level, Level::Warn);
    EXPECT_EQ(got[0].message, "stale row");
    ASSERT_EQ(got[0].fields.size(), 2u);
    EXPECT_EQ(got[0].fields[0].first, "path");
    EXPECT_EQ(got[0].fields[0].second, "tasks/T-1.md");
    EXPECT_EQ(got[0].fields[1].second, 2);
    EXPECT_EQ(got[1].level, Level::Debug);
    EXPECT_TRUE(outer.messages.empty());
  }
  // The outer sink is back, with its own filter.
  EXPECT_TRUE(enabled("corvane::index", Level::Warn));
  EXPECT_FALSE(enabled("corvane::index", Level::Info));
  warn("corvane::index", "kept");
  warn("corvane::search", "filtered by target");
  emit(Event{"corvane::index", Level::Info, "filtered by level", {}});
  EXPECT_EQ(outer.messages, std::vector<std::string>{"kept"});
  // Uninstalls the sink before the local object dies; otherwise a dangling pointer would stay
  // installed.
  EXPECT_EQ(set_sink(nullptr), &outer);
}

}  // namespace
}  // namespace corvane::diag
