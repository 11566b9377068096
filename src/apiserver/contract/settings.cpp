#include "apiserver/contract/settings.hpp"

#include <cstdlib>

#include "core/unicode.hpp"
#include "transport/request.hpp"

namespace qor::apiserver::contract {

const Settings& process_settings() {
  static const Settings settings{
      [](std::string_view name) -> std::optional<std::string> {
        // The server never changes its own environment after start-up, so
        // reading it from request tasks races with nothing.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr || !core::unicode::is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
      },
      [] { return transport::new_uuid_v4(); },
  };
  return settings;
}

}  // namespace qor::apiserver::contract
