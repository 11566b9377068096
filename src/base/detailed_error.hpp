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

}  // namespace qor::base
