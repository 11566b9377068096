#pragma once
// An error as people read it: its text, and beside it what the text does not
// say, such as the setting a start-up failure concerns (a variable, a file, an
// address, a configuration key). It compares and prints as its text, and
// converts from and to one, so that code and tests that know only the text
// keep working.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace qor::base {

struct DetailedError {
  DetailedError(std::string message, std::string about = {})  // NOLINT: texts convert
      : text(std::move(message)), detail(std::move(about)) {}

  std::string text;
  std::string detail;

  const std::string& display() const { return text; }
  operator std::string() const { return text; }  // NOLINT: converts to its text

  friend bool operator==(const DetailedError& error, std::string_view text) {
    return error.text == text;
  }
  friend std::ostream& operator<<(std::ostream& os, const DetailedError& error) {
    return os << error.text;
  }
};

}  // namespace qor::base
