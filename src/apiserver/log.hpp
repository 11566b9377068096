#pragma once
// The API server's log seam: every event of the process goes through here, so
// that switching to the shared logging facade touches one file.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qor::apiserver::log {

enum class Level : std::uint8_t { Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
  bool number = false;  // written without quotes
};

inline Field text(std::string_view name, std::string value) { return {name, std::move(value)}; }
inline Field number(std::string_view name, std::uint64_t value) {
  return {name, std::to_string(value), true};
}

// Writes one event: level, target, message and fields.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Sets up logging for the service; false when it cannot be set up.
bool init(std::string_view service_name, bool ingress_logs);

}  // namespace qor::apiserver::log
