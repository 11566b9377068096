/*
 * Writes each event as one line of JSON on standard output. The line is built completely from the
 * time, level, target, message and extra fields before the shared mutex is taken, so threads wait
 * for each other only during the write and their lines do not mix.
 */
#include "apiserver/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace qor::apiserver::log {
namespace {

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

bool init(std::string_view, bool) { return true; }

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  nlohmann::ordered_json line;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  line["timestamp_ms"] = now;
  line["level"] = level_name(level);
  line["target"] = target;
  line["message"] = message;
  for (const auto& f : fields) {
    if (f.number) {
      // Parsing the digits stores a JSON number, so 42 is written as 42 and not "42".
      line[std::string(f.name)] = nlohmann::ordered_json::parse(f.value, nullptr, false);
    } else {
      line[std::string(f.name)] = f.value;
    }
  }
  // Invalid UTF-8 is replaced in the output; the default error handler would throw, and logging
  // would then fail its caller.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qor::apiserver::log
