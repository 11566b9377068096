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

// How a detail names an environment variable whose name a configuration file
// gives (a `*_env` key): the name itself when it has the form of one
// (upper-case letters, digits and "_", not beginning with a digit), else a
// mark. What such a key holds may be the secret itself put in the wrong place
// (the database URL where the name of its variable belongs), and a detail
// repeats no value of that kind.
inline std::string variable_name_shown(std::string_view name);

// How a detail names a file whose path a setting gives: the path when it is
// absolute and no URL, else a mark. A value in a path setting that is none
// (a Redis URL with its password in the key of a CA file) is not repeated.
inline std::string path_shown(std::string_view path) {
  bool shown = !path.empty() && path.front() == '/' && path.find("://") == std::string_view::npos;
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) shown = false;
  }
  return shown ? std::string(path) : std::string("(a value that is no absolute path)");
}

inline std::string variable_name_shown(std::string_view name) {
  bool conventional = !name.empty() && name.size() <= 128 && !(name[0] >= '0' && name[0] <= '9');
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) conventional = false;
  }
  return conventional ? std::string(name) : std::string("(a value that is no variable name)");
}

}  // namespace qor::base
