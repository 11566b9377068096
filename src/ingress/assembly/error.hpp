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
  explicit IngressError(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }
  bool operator==(const IngressError&) const = default;

 private:
  std::string text_;
};

// Keeps only the display text of any error that has one.
template <class E>
IngressError send_error(const E& error) {
  return IngressError(std::string(error.display()));
}

}  // namespace qor::ingress::assembly
