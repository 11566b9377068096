#pragma once
// The general error of the TLS builders: one display text, either a fixed
// sentence or the file-system, PEM or TLS library's own message.

#include <string>

namespace qor::transport {

struct TlsSetupError {
  std::string text;
  // The file being read or used when it failed; empty when the failure is
  // not one file's. Not part of the display: callers that know which setting
  // named the file show it beside the text.
  std::string file = {};
  const std::string& display() const { return text; }
  bool operator==(const TlsSetupError&) const = default;
};

// `error` as a failure of `file`.
inline TlsSetupError of_file(TlsSetupError error, const std::string& file) {
  error.file = file;
  return error;
}

}  // namespace qor::transport
