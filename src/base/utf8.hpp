#pragma once
// The one UTF-8 validator of the tree. Well-formed means: no overlong forms,
// no surrogates, nothing above U+10FFFF, no truncated sequence.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qor::base::utf8 {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One decoded character at the start of a text.
struct Decoded {
  char32_t code_point = kReplacementCharacter;
  std::size_t length = 0;  // bytes consumed: 1 to 4 (0 only for empty input)
  bool valid = false;      // false: an ill-formed byte, reported as U+FFFD, length 1
};

// Decodes the first character of `text`. Empty input gives length 0, valid false.
Decoded decode_first(std::string_view text) noexcept;

// The first ill-formed sequence: where it starts and how many bytes of it are
// invalid (1 to 3), or length 0 when the text ends inside a sequence that was
// well-formed so far.
struct Fault {
  std::size_t index = 0;
  std::size_t length = 0;
  bool operator==(const Fault&) const = default;
};
std::optional<Fault> first_fault(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8.
bool is_valid(std::string_view text) noexcept;

}  // namespace qor::base::utf8
