#pragma once
// The level filter: comma-separated directives, each a bare level ("warn"), a
// bare target ("qor_apiserver_process", every level) or "target=level". Levels are
// trace, debug, info, warn, error and off, in any letter case. An event's
// target takes the level of the longest directive target it starts with;
// otherwise the last bare level applies; with neither, the event is off.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/log.hpp"

namespace qor::observability::log {

class EnvFilter {
 public:
  // Nothing when any directive does not parse.
  static std::optional<EnvFilter> parse(std::string_view directives);
  // From QOR_LOG; exactly "info" when it is unset, not UTF-8 or invalid.
  static EnvFilter from_env();
  static EnvFilter info();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level some target can reach (5 when everything is off).
  int min_level() const;

 private:
  struct Directive {
    std::string target;
    int threshold;  // lowest level number that passes; 5 is off
  };
  std::vector<Directive> targets_;  // longest target first
  int fallback_ = 5;
};

}  // namespace qor::observability::log
