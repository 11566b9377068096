#pragma once
// Small JSON text writing helpers: strings, compact documents written straight
// into bytes in the caller's member order, and the quoted form of diagnostics.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::json {

// Appends `text` as a JSON string: a double quote and a backslash get a
// backslash, control characters below 0x20 are written \b, \f, \n, \r, \t or
// \u00xx (lower-case hex); every other byte, non-ASCII included, is copied.
void append_string(std::string& out, std::string_view text);
// As append_string for well-formed UTF-8; in other text each ill-formed
// sequence becomes U+FFFD, so the output is valid JSON whatever the bytes.
// Escapes exactly as the JSON library's compact dump with its "replace"
// error handler.
void append_string_lossy(std::string& out, std::string_view text);
// The string append_string_lossy appends.
std::string quote_string(std::string_view text);

// The quoted form of diagnostics, in one place for every rule of which
// characters it escapes: enclosed in double quotes, with \" \\ \t \r \n \0
// escapes, every character `escaped` names as \u{hex} (lower-case, no
// leading zeros) and every other character unchanged.
using EscapedCharacter = bool (*)(char32_t);
// How a byte that is not well-formed UTF-8 is written: as it is, as \xNN
// (upper-case hex) or as U+FFFD.
enum class IllFormed : unsigned char { Keep, Hex, Replace };
void append_quoted_debug(std::string& out, std::string_view text, EscapedCharacter escaped,
                         IllFormed ill_formed);

// The control characters U+0000..U+001F and U+007F..U+009F.
bool control_character(char32_t c) noexcept;

// The quoted form used by diagnostic texts: the control characters
// escaped, ill-formed bytes kept.
std::string quote_debug(std::string_view text);

// The quoted form of raw bytes that may not be UTF-8 (an environment value):
// as quote_debug, and every byte that is not well-formed UTF-8 as \xNN.
std::string quote_raw(std::string_view bytes);

// A number as diagnostics show it: the shortest text that reads back to the
// same double, always with a fraction or an exponent ("1.0", "0.5", "1e16").
std::string format_float(double value);

// A compact JSON document (no whitespace), written in the order of the calls.
// Commas and colons are placed automatically.
class TextWriter {
 public:
  TextWriter& begin_object();
  TextWriter& end_object();
  TextWriter& begin_array();
  TextWriter& end_array();
  TextWriter& key(std::string_view name);
  TextWriter& string(std::string_view text);
  TextWriter& boolean(bool value);
  TextWriter& null();
  template <std::integral I>
  TextWriter& number(I value) {
    if constexpr (std::is_signed_v<I>) {
      return signed_number(static_cast<std::int64_t>(value));
    } else {
      return unsigned_number(static_cast<std::uint64_t>(value));
    }
  }
  // An already written JSON value.
  TextWriter& raw(std::string_view json);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  TextWriter& signed_number(std::int64_t value);
  TextWriter& unsigned_number(std::uint64_t value);
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // one entry per open container: nothing written yet
  bool after_key_ = false;
};

}  // namespace qor::json
