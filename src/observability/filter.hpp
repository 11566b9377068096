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

  // Why `directives` lets no warning or error of this program through, with
  // the directives that did it ("verbose" read as a target no event has,
  // with every other target off; "off"; "qor=off"), for the operator; nothing
  // when some pass, or when the text does not parse (the filter is then
  // "info"). The events of this program have targets that begin with one of
  // `kProgramTargets`.
  static std::optional<std::string> silencing(std::string_view directives);
  static constexpr std::string_view kProgramTargets[] = {"qor_", "qor::", "data_plane_gateway::"};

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
