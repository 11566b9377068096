#pragma once
// Small, exact Unicode helpers for the validation rules of the domain model:
// UTF-8 decoding, the White_Space property, blank tests and control characters.
//
// Text is UTF-8. A byte that does not start a well-formed sequence (stray
// continuation byte, overlong form, surrogate, value above U+10FFFF, truncated
// sequence) decodes as one U+FFFD of length 1; it is neither white space nor a
// control character, so such bytes never make a text blank and never count as
// control characters. Use `is_valid_utf8` where validity itself matters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace qor::core::unicode {

// Decoding and validity are base's one UTF-8 validator.
using base::utf8::decode_first;
using base::utf8::Decoded;
using base::utf8::kReplacementCharacter;

// True when `text` is well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
inline bool is_valid_utf8(std::string_view text) noexcept { return base::utf8::is_valid(text); }

// The code points of a well-formed text; nullopt when it is not well-formed.
std::optional<std::u32string> decode(std::string_view text);

// The number of characters (Unicode scalar values); each ill-formed byte counts as one.
std::size_t count_characters(std::string_view text) noexcept;

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;

// General category Cc: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c) noexcept;

// `text` without its leading and trailing White_Space characters.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// True when nothing remains after trimming White_Space at both ends.
bool is_blank(std::string_view text) noexcept;

// True when some character of `text` is a control character (Cc).
bool has_control(std::string_view text) noexcept;

}  // namespace qor::core::unicode
