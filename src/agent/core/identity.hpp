#pragma once
// The identity rule every agent name passes, the record key fragment, the
// wall clock in Unix milliseconds, and `Scope`, the identity of one binding.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qor::agent {

// Passes when `value` is at most 512 bytes, is not blank after trimming
// White_Space, and holds no control character (U+0000..U+001F,
// U+007F..U+009F); otherwise "{label} must be nonempty, at most 512 bytes and
// contain no control characters". The value is never changed.
[[nodiscard]] Check identifier(std::string_view value, std::string_view label);

// The components as a compact JSON array of strings, every byte of that text
// written as two lowercase hex digits. Distinct lists give distinct fragments.
std::string encode_key(const std::vector<std::string>& components);
std::string encode_key(std::initializer_list<std::string_view> components);

// Wall-clock milliseconds since the Unix epoch; "clock precedes Unix epoch"
// when the host clock is set before 1970.
[[nodiscard]] std::expected<std::uint64_t, std::string> unix_time_millis();

struct Scope {
  std::string tenant;
  std::string template_name;  // JSON "template"
  std::string version;
  std::string binding_id;

  // The identity rule on tenant, template, version, binding_id, in that order.
  [[nodiscard]] Check validate() const;

  // Compact JSON, keys in declared order: {"tenant":..,"template":..,"version":..,"binding_id":..}
  std::string to_text() const;
  // A JSON value tree (keys in byte order).
  nlohmann::json to_value() const;

  bool operator==(const Scope&) const = default;
  auto operator<=>(const Scope&) const = default;
};

// Scope readers: an object with exactly the four string keys, or an array of
// four strings. Unknown keys are refused; the text reader refuses repeats.
json::Status read_json(json::Reader& r, Scope& out);
[[nodiscard]] json::Result<Scope> read_scope(std::string_view text);
[[nodiscard]] json::Result<Scope> scope_from_value(const nlohmann::json& value);
// Writes the scope as a compact object, keys in declared order.
void write_json(json::TextWriter& w, const Scope& scope);

}  // namespace qor::agent

template <>
struct std::hash<qor::agent::Scope> {
  std::size_t operator()(const qor::agent::Scope& s) const noexcept;
};
