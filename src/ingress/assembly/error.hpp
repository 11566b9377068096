#pragma once
// The error of the ingress's start-up and of its run: nothing but a display
// text, so that it may be handed between threads and reported by the API
// server as it is.

#include <string>
#include <string_view>
#include <utility>

namespace qor::ingress::assembly {

// The log target of the ingress's start-up, its listeners and its run.
inline constexpr std::string_view kLogTarget = "qor_ingress_assembly";

class IngressError {
 public:
  explicit IngressError(std::string text, std::string detail = {})
      : text_(std::move(text)), detail_(std::move(detail)) {}
  const std::string& display() const { return text_; }
  // The setting a start-up failure concerns (a variable, a file, an address),
  // which the display text may not name; the process shows it beside the
  // text. Empty when there is nothing to add.
  const std::string& detail() const { return detail_; }
  // The same error, concerning `detail` unless it already names a setting.
  IngressError about(std::string detail) && {
    if (detail_.empty()) detail_ = std::move(detail);
    return std::move(*this);
  }
  bool operator==(const IngressError&) const = default;

 private:
  std::string text_;
  std::string detail_;
};

// Keeps only the display text of any error that has one.
template <class E>
IngressError send_error(const E& error) {
  return IngressError(std::string(error.display()));
}

}  // namespace qor::ingress::assembly
