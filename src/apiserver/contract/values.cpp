/*
 * Turns parsed JSON numbers into bounded unsigned values and string tokens into enum values; a
 * number that does not fit gives an empty optional, a wrong token the reader's error.
 */
#include "apiserver/contract/values.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace qor::apiserver::contract::values {

// Numbers with a fraction or exponent, such as 1.0 or 1e3, are stored as floats by the parser and
// fall to the last branch, as does an integer too large for 64 bits.
std::optional<std::uint64_t> whole_unsigned(const nlohmann::json& value, std::uint64_t max) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.get<std::int64_t>();
    // Needed before the cast: -1 would become the largest 64-bit value and pass the default `max`.
    if (signed_number < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

bool empty_object(const nlohmann::json& value) { return value.is_object() && value.empty(); }

namespace {

// The index of the string token's text among `words`.
template <std::size_t N>
json::Status read_word(json::Reader& r, const std::array<std::string_view, N>& words,
                       std::string_view expecting, std::size_t& index) {
  auto token = r.next();
  if (!token) return std::unexpected(std::move(token.error()));
  if ((*token)->kind != json::TokenKind::String) {
    return std::unexpected(r.invalid_type(**token, expecting));
  }
  const auto text = r.string(**token);
  for (index = 0; index < N; ++index) {
    if (words[index] == text) return {};
  }
  return std::unexpected(r.invalid_value(**token, expecting));
}

}  // namespace

json::Status read_idle_action(json::Reader& r, core::lifecycle::IdleAction& out) {
  static constexpr std::array<std::string_view, 2> kWords = {"delete", "pause"};
  std::size_t index = 0;
  if (auto s = read_word(r, kWords, "enum IdleAction", index); !s) return s;
  // The word's place in `kWords` becomes the enum value, "pause" giving 1, so the list must keep
  // the enumerators' order; `out` is untouched on failure.
  out = static_cast<core::lifecycle::IdleAction>(index);
  return {};
}

json::Status read_checkpoint_storage(json::Reader& r, core::lifecycle::CheckpointStorage& out) {
  static constexpr std::array<std::string_view, 3> kWords = {"configured", "local", "shared"};
  std::size_t index = 0;
  if (auto s = read_word(r, kWords, "enum CheckpointStorage", index); !s) return s;
  out = static_cast<core::lifecycle::CheckpointStorage>(index);
  return {};
}

}  // namespace qor::apiserver::contract::values
