#pragma once
// The general error of the TLS builders: one display text, either a fixed
// sentence or the file-system, PEM or TLS library's own message.

#include <string>

namespace qor::transport {

struct TlsSetupError {
  std::string text;
  const std::string& display() const { return text; }
  bool operator==(const TlsSetupError&) const = default;
};

}  // namespace qor::transport
