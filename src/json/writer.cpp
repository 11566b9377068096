/*
 * Turns strings, numbers and whole documents into text. Strings have two separate forms: JSON,
 * where a scan for the first byte to escape lets ordinary text be copied whole, and a diagnostic
 * form that decodes one character at a time. `TextWriter` builds a document by appending to one
 * string; its calls for values and keys first go through before_value, which decides on the comma
 * from the state left by earlier calls. It does not check nesting, so begin and end calls must be
 * paired by the caller.
 */
#include "json/writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/hex.hpp"
#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/word_scan.hpp"

namespace qor::json {

namespace {

// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char and pass
// for control characters.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The length of the longest prefix of `text` that needs no escape: eight
// bytes at a time while none of them does, then one by one.
std::size_t plain_prefix(std::string_view text) {
  namespace ws = base::word_scan;
  std::size_t n = ws::plain_words(text, [](std::uint64_t x) {
    return ws::any_below(x, 0x20) | ws::any_equal(x, '"') | ws::any_equal(x, '\\');
  });
  while (n < text.size() && !needs_escape(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const std::size_t plain = plain_prefix(text);
  if (plain == text.size()) {
    base::append_quoted(out, text);  // nothing to escape (the usual text)
    return;
  }
  out.push_back('"');
  // Starts at 0, not at `plain`, so the first flush also copies the plain prefix. For ab"c the
  // scan starts at 2, "ab" is copied, the escape is written, `run` becomes 3, and the final append
  // adds "c".
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = plain; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(base::kHexDigits[c >> 4]);
        out.push_back(base::kHexDigits[c & 0xF]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

void append_string_lossy(std::string& out, std::string_view text) {
  // Validity is tested first because append_string copies bytes from 0x80 up unexamined.
  if (base::utf8::is_valid(text)) {
    append_string(out, text);
    return;
  }
  // Rare: the library's replacement of ill-formed sequences is the one the
  // other readers of these documents expect.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string_lossy(out, text);
  return out;
}

void append_quoted_debug(std::string& out, std::string_view text, EscapedCharacter escaped,
                         IllFormed ill_formed) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto d = base::utf8::decode_first(text);
    const std::string_view bytes = text.substr(0, d.length);
    // The loop moves on only by the decoded length, so it relies on decode_first giving at least 1
    // for ill-formed input too.
    text.remove_prefix(d.length);
    if (!d.valid) {
      switch (ill_formed) {
        case IllFormed::Keep:
          out += bytes;
          break;
        case IllFormed::Hex:
          out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes.front()));
          break;
        case IllFormed::Replace:
          out += "\xEF\xBF\xBD";
          break;
      }
      continue;
    }
    // These short escapes win over `escaped`: a tab is written \t even though control_character
    // also names it. Their `continue` goes on to the next character, while `break` falls through
    // to the `escaped` test.
    switch (d.code_point) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (escaped(d.code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
    } else {
      out += bytes;
    }
  }
  out.push_back('"');
}

bool control_character(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string quote_debug(std::string_view text) {
  std::string out;
  append_quoted_debug(out, text, control_character, IllFormed::Keep);
  return out;
}

// Since a backslash in the text is itself doubled, a real byte 0xFF, written \xFF, stays distinct
// from those four characters typed out, written \\xFF.
std::string quote_raw(std::string_view bytes) {
  std::string out;
  append_quoted_debug(out, bytes, control_character, IllFormed::Hex);
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // signbit is used because negative zero does not compare below 0; it is shown as "-0.0".
  std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0.0";
  // Shortest round-trip digits and the decimal exponent of the first digit.
  char buf[64];
  // The absolute value keeps a minus sign out of the digits. For 1234.5 this gives "1.2345e+03",
  // from which the digits 12345 and the exponent 3 are taken.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  if (ec != std::errc()) return sign + "0.0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = sign;
  // Whole numbers are padded with zeros: 1500 has digits 15 and point 4, giving "1500.0". At 1e16
  // the point is 17, so the exponent form takes over.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // For 0.00012 the digits are 12 and the point is -3, so three zeros go in between. The
    // smallest power of ten written this way is 0.00001, with point -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // Goes back to the exponent of the first digit: 1.5e-7 has point -6 and ends in "e-7".
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// A value right after a key takes no comma, because key() already placed it before the name.
// Otherwise the innermost container's flag decides. Outside any container nothing is added, so two
// top-level values would run together.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

// before_value must come before the push: the comma belongs to the enclosing container, whose flag
// would otherwise no longer be the last one.
TextWriter& TextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Needs a matching open container, as pop_back on an empty vector is undefined. The parent's flag
// was already cleared when this object began.
TextWriter& TextWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

TextWriter& TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

TextWriter& TextWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

TextWriter& TextWriter::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

// Uses the plain append_string, so the text must be well-formed UTF-8 for the document to be valid
// JSON.
TextWriter& TextWriter::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

TextWriter& TextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

TextWriter& TextWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is inserted unexamined and must be exactly one complete value, or the commas around it
// no longer fit.
TextWriter& TextWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// `ec` is not tested because the buffer always suffices: the longest value, the minimum of int64,
// takes 20 characters with its sign.
TextWriter& TextWriter::signed_number(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

TextWriter& TextWriter::unsigned_number(std::uint64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

}  // namespace qor::json
