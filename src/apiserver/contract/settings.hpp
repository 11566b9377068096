#pragma once
// What the create contract reads besides the request: the API server's own
// environment variables, looked up at every create (so a change is seen by
// the next one), and the source of generated environment names.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::apiserver::contract {

struct Settings {
  // The value of a process environment variable; nothing when it is unset or
  // not valid UTF-8 text.
  std::function<std::optional<std::string>(std::string_view name)> variable;
  // A fresh random UUID (version 4) in lower-case hyphenated text.
  std::function<std::string()> new_uuid;
};

// The process environment and the operating system's random source.
const Settings& process_settings();

}  // namespace qor::apiserver::contract
