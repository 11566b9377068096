#pragma once
// The error of the ingress's start-up and of its run: a display text and,
// beside it, the setting a start-up failure concerns (a variable, a file, an
// address), so that it may be handed between threads and reported by the API
// server as it is.

#include <string>
#include <string_view>

#include "base/detailed_error.hpp"

namespace qor::ingress::assembly {

// The log target of the ingress's start-up, its listeners and its run.
inline constexpr std::string_view kLogTarget = "qor_ingress_assembly";

using IngressError = base::DetailedError;

// Keeps only the display text of any error that has one.
template <class E>
IngressError send_error(const E& error) {
  return IngressError(std::string(error.display()));
}

}  // namespace qor::ingress::assembly
