/*
 * Switches on the error's kind and builds a debug string from it, adding the carried fields for
 * the kinds that have them, so tests can compare or print one exact text.
 */
#pragma once
// The resolve error's variant name with its carried values, e.g.
// `Unavailable("...")`.

#include <fmt/format.h>

#include <string>

#include "ingress/routing/resolve_error.hpp"

namespace qor::ingress::routing {

inline std::string debug(const ResolveError& error) {
  switch (error.kind) {
    case ResolveError::Kind::NotReady:
      return "NotReady";
    case ResolveError::Kind::NotFound:
      return "NotFound";
    case ResolveError::Kind::EnvironmentStatus:
      // Doubled braces print as single ones, and {:?} quotes and escapes the text, so a msg of oom
      // prints as "oom".
      return fmt::format(
          "EnvironmentStatus {{ code: {}, msg: {:?}, err_code: {}, exit_code: {}, type: {} }}",
          error.code, error.text, error.err_code, error.exit_code, error.type);
    case ResolveError::Kind::MissingEndpoint:
      return "MissingEndpoint";
    case ResolveError::Kind::Unavailable:
      return fmt::format("Unavailable({:?})", error.text);
    case ResolveError::Kind::Resuming:
      return "Resuming";
    case ResolveError::Kind::ResumeRejected:
      return fmt::format("ResumeRejected({:?})", error.text);
  }
  return {};
}

}  // namespace qor::ingress::routing
