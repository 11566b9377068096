#pragma once
// The general error of the TLS builders: one display text, either a fixed
// sentence or the file-system, PEM or TLS library's own message; its detail
// is the file being read or used when it failed (empty when the failure is
// not one file's). Callers that know which setting named the file show that
// setting beside the text instead.

#include <string>

#include "base/detailed_error.hpp"

namespace qor::transport {

using TlsSetupError = base::DetailedError;

// `error` as a failure of `file`.
inline TlsSetupError of_file(TlsSetupError error, const std::string& file) {
  error.detail = file;
  return error;
}

}  // namespace qor::transport
