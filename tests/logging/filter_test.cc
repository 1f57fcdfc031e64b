/*
 * Checks how a list of log directives decides whether an event is kept. A directive is either a
 * bare level or a target with its level, and the tests parse a list and then ask about pairs of
 * target and level. They also cover the lists that parsing refuses, and the filter built from the
 * environment, which falls back to the default directives when its value cannot be used.
 */
#include "logging/filter.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace corvane::logging {
namespace {

using diag::Level;

struct Probe {
  std::string_view target;
  Level level;
  bool want;
};

// One list is parsed once and then asked several questions, so probes that share a list also show
// that its directives do not disturb each other.
struct FilterCase {
  std::string_view name;
  std::string_view directives;
  std::vector<Probe> probes;
};

TEST(Filter, DecidesByLongestMatchingTargetThenBareLevel) {
  // The most specific target decides alone. With "corvane::index=error,corvane=trace,warn" a
  // warning from corvane::index is dropped, although both other directives would keep it. A target
  // matches whole segments: corvane::index covers corvane::index::fts but not corvane::indexer.
  const std::vector<FilterCase> cases = {
      {"default",
       kDefaultDirectives,
       {{"corvane", Level::Debug, true},
        {"corvane::index", Level::Debug, true},
        {"corvane::index", Level::Trace, false},
        {"corvanex", Level::Debug, false},
        {"corvanex", Level::Info, true},
        {"sqlite", Level::Debug, false},
        {"sqlite", Level::Info, true},
        {"sqlite", Level::Error, true}}},
      {"segment prefix only",
       "corvane::index=trace",
       {{"corvane::index", Level::Trace, true},
        {"corvane::index::fts", Level::Trace, true},
        {"corvane::indexer", Level::Error, false},
        {"corvane", Level::Error, false}}},
      {"longest target wins whatever the order",
       "corvane::index=error,corvane=trace,warn",
       {{"corvane::index", Level::Warn, false},
        {"corvane::index", Level::Error, true},
        {"corvane::search", Level::Trace, true},
        {"other", Level::Warn, true},
        {"other", Level::Info, false}}},
      {"off silences a target",
       "trace,corvane::index=off",
       {{"corvane::index", Level::Error, false}, {"corvane", Level::Trace, true}}},
      {"bare off", "off", {{"corvane", Level::Error, false}}},
      {"later item replaces an earlier one of the same target",
       "debug,error,corvane=trace,corvane=warn",
       {{"other", Level::Warn, false},
        {"other", Level::Error, true},
        {"corvane", Level::Info, false},
        {"corvane", Level::Warn, true}}},
      {"case and spaces",
       " INFO , corvane = Debug ,",
       {{"x", Level::Info, true}, {"x", Level::Debug, false}, {"corvane", Level::Debug, true}}},
      {"no bare level drops other targets",
       "corvane=info",
       {{"corvane", Level::Info, true}, {"other", Level::Error, false}}},
      {"empty list keeps nothing", "", {{"corvane", Level::Error, false}}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = Filter::parse(c.directives);
    // Stops the test here, because the probes below dereference the parsed filter.
    ASSERT_TRUE(f.has_value());
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(p.target);
      EXPECT_EQ(f->enabled(p.target, p.level), p.want) << static_cast<int>(p.level);
    }
  }
}

// One bad item refuses the whole list, as "info,bogus" shows. Names of levels must match exactly
// but for case, so "warning" does not pass for "warn".
TEST(Filter, RefusesWhatIsNotALevelOrTargetEqualsLevel) {
  for (std::string_view bad :
       {"verbose", "corvane", "corvane=", "=debug", "corvane=loud", "a=b=c", "info,bogus",
        "corvane[span]=debug", "corvane{x}=info", "my target=info", "warning"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Filter::parse(bad).has_value());
  }
}

TEST(Filter, EnvFilterFallsBackToTheDefault) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    bool other_info;     // "other" at info
    bool corvane_debug;  // "corvane::x" at debug
  };
  // A value that fails to parse is dropped whole. In the case that is not UTF-8 the leading
  // "error" is not kept either, or "other" would be silent at info.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, true, true},
      {"unparsable", "loud", true, true},
      {"not UTF-8", std::string("error,\xff=trace"), true, true},
      {"own value", "error", false, false},
      {"empty list", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before env_filter() is called, since the filter is built from the variable's
    // value at that moment.
    testing::ScopedEnv env("CORVANE_LOG", c.value);
    const Filter f = env_filter();
    EXPECT_EQ(f.enabled("other", Level::Info), c.other_info);
    EXPECT_EQ(f.enabled("corvane::x", Level::Debug), c.corvane_debug);
  }
}

}  // namespace
}  // namespace corvane::logging
