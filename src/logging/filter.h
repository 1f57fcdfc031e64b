#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/diag.h"

namespace corvane::logging {

// The directives used when CORVANE_LOG is unset, not UTF-8 or not parsable.
inline constexpr std::string_view kDefaultDirectives = "info,corvane=debug";

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE": the name in event lines and, in any case, in
// directives.
std::string_view level_name(diag::Level level);

// Which events a log output keeps, from a comma-separated list of directives: a bare level
// ("debug") sets the level for every target, "target=level" for targets in that module path.
// Levels are trace, debug, info, warn, error and off, in any case.
class Filter {
 public:
  // Reads a directive list; nullopt when any item is not a level or "target=level". An empty
  // list is valid and keeps nothing.
  static std::optional<Filter> parse(std::string_view directives);

  // Whether an event of this target and level is kept: the directive with the longest target
  // that is the event's target or one of its leading "::" segments decides, else the bare level;
  // with neither the event is dropped.
  bool enabled(std::string_view target, diag::Level level) const;

 private:
  struct Directive {
    std::string target;              // empty for a bare level
    std::optional<diag::Level> max;  // nullopt: off
  };

  // At most one directive per target; a later item replaces an earlier one of the same target.
  std::vector<Directive> directives_;
};

// The filter of CORVANE_LOG when it is set, UTF-8 and parsable, otherwise of kDefaultDirectives.
Filter env_filter();

}  // namespace corvane::logging
