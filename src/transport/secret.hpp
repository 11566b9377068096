#pragma once
// A value that must never appear in logs, error texts or formatted output:
// passwords, private keys, tokens. Formatting it always prints "[redacted]";
// the content is reached only through `expose()`.

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace qor::transport {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&&) noexcept = default;
  ~Secret() { wipe(); }

  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }

  bool operator==(const Secret& other) const = default;

  static constexpr std::string_view kRedacted = "[redacted]";

 private:
  void wipe() {
    // Overwrite before release; volatile keeps the stores from being elided.
    volatile char* p = value_.data();
    for (std::size_t i = 0; i < value_.size(); ++i) p[i] = 0;
  }
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::kRedacted; }

}  // namespace qor::transport

template <>
struct fmt::formatter<qor::transport::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor::transport::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qor::transport::Secret::kRedacted, ctx);
  }
};
