#pragma once
// An error as people read it: its text, and beside it what the text does not
// say, such as the setting a start-up failure concerns (a variable, a file, an
// address, a configuration key) or a cause's own words. This is the one form
// of that pair: every start-up failure travels as one (or as a type built on
// it that adds a kind callers branch on), and the process prints the text on
// its "Error:" line and the detail on its "Detail:" line.
//
// It prints as its text, and converts from and to one, so that code and
// tests that know only the text keep working.

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace qor::base {

struct DetailedError {
  DetailedError(std::string message, std::string about = {})  // NOLINT: texts convert
      : text(std::move(message)), detail(std::move(about)) {}

  std::string text;
  std::string detail;  // empty: nothing to add

  const std::string& display() const { return text; }
  operator std::string() const { return text; }  // NOLINT: converts to its text

  // The same error, concerning `about` unless it already names what it
  // concerns (a lower step's detail is the more precise).
  DetailedError about(std::string about) && {
    if (detail.empty()) detail = std::move(about);
    return std::move(*this);
  }

  bool operator==(const DetailedError&) const = default;
  // Against a text alone: the text compares, whatever the detail.
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view>
  friend bool operator==(const DetailedError& error, const Text& text) {
    return error.text == std::string_view(text);
  }
  friend std::ostream& operator<<(std::ostream& os, const DetailedError& error) {
    return os << error.text;
  }
};

// What a detail may repeat of a value a setting holds. One rule for every
// line that names a setting: paths, variable names, words and numbers are
// repeated as given, since the operator needs them to find what to mend;
// what may be a secret is not. The values of secret settings (passwords,
// keys, tokens) are never handed to these helpers; and a value that holds
// "://" (or "user:password@") may be a URL with its password, given where
// something else belongs (a Redis URL in the key of a CA file), so it is
// named only as a URL.
// Control characters are written as \xNN, so that a value cannot break the
// line or forge another, and a value is cut after 512 bytes.
inline constexpr std::string_view kUrlNotRepeated = "(a URL, not repeated: it may hold a password)";

inline std::string value_shown(std::string_view value) {
  // "user:password@host" without its scheme is one too.
  const auto at = value.find('@');
  const bool credentials =
      at != std::string_view::npos && value.substr(0, at).find(':') != std::string_view::npos;
  if (credentials || value.find("://") != std::string_view::npos)
    return std::string(kUrlNotRepeated);
  constexpr std::size_t kMost = 512;
  std::string out;
  for (std::size_t i = 0; i < value.size() && i < kMost; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (value.size() > kMost) out += "...";
  return out;
}

// How a detail names a file whose path a setting gives: as `value_shown`
// says, relative paths too ("logs" names the folder the process looked for
// in its working directory).
inline std::string path_shown(std::string_view path) { return value_shown(path); }

// How a detail names an environment variable whose name a configuration file
// gives (a `*_env` key): the name when it has the form of one (letters,
// digits and "_", in either case, not beginning with a digit, at most 128
// bytes), else a mark. What such a key holds otherwise is no name at all,
// and may be the secret itself put in the wrong place (a token where the name
// of its variable belongs), so it is not repeated; nor is a text of 24 bytes
// or more that mixes lower-case letters and digits, the shape of a generated
// token rather than of a name.
inline std::string variable_name_shown(std::string_view name) {
  bool conventional = !name.empty() && name.size() <= 128 && !(name[0] >= '0' && name[0] <= '9');
  bool lower = false, digit = false;
  for (const char c : name) {
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      conventional = false;
  }
  if (lower && digit && name.size() >= 24) conventional = false;
  return conventional ? std::string(name) : std::string("(a value that is no variable name)");
}

}  // namespace qor::base
