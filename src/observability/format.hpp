#pragma once
// Record layouts of the log outputs: full text (standard output and the main
// file), compact text (the access file) and JSON (standard output).

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "observability/log.hpp"

namespace qor::observability::log {

struct EventView {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanData* span = nullptr;  // innermost enclosing span
};

// RFC 3339 UTC with six fractional digits and "Z": 2025-01-31T08:15:02.123456Z.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// "{ts} {LEVEL:>5} outer{a=1}:inner: {target}: {message} k=v\n"
void format_full(std::string& out, const EventView& event, bool ansi);
// "{ts} {LEVEL:>5} outer:inner:{target}: {message} k=v spanfield=v\n"
void format_compact(std::string& out, const EventView& event);
// {"timestamp":..,"level":..,"fields":{"message":..,..},"target":..,"span":{..},"spans":[..]}
void format_json(std::string& out, const EventView& event);

}  // namespace qor::observability::log
