/*
 * Turns an error value into fixed text, once for people and clients and once for diagnostics. Both
 * switches list every enumerator and have no default, so a compiler that warns about unhandled
 * enumerators points at both places when a new one is added. The returned views refer to string
 * literals and stay valid for the whole run.
 */
#include "ingress/files/read_error.hpp"

namespace qor::ingress::files {

std::string_view display(ReadError error) {
  switch (error) {
    case ReadError::Identity:
      return "a verified tenant and Environment identity are required";
    case ReadError::InvalidPath:
      return "invalid Environment file path";
    case ReadError::InvalidRange:
      return "invalid Environment byte range";
    case ReadError::InvalidLimit:
      return "invalid bounded read limit";
    case ReadError::NotFound:
      return "Environment or file not found in the authorized scope";
    case ReadError::Runtime:
      return "Environment runtime unavailable";
    case ReadError::Route:
      return "Environment runtime route unavailable";
    case ReadError::Revoked:
      return "Environment route revoked";
    case ReadError::Clock:
      return "system clock unavailable";
    case ReadError::Timeout:
      return "Environment read deadline exceeded";
    case ReadError::Protocol:
      return "invalid or unsuccessful Execd response";
    case ReadError::TooLarge:
      return "Environment file exceeds the read limit";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it then
  // reads the same as Runtime.
  return "Environment runtime unavailable";
}

std::string_view debug_name(ReadError error) {
  switch (error) {
    case ReadError::Identity:
      return "Identity";
    case ReadError::InvalidPath:
      return "InvalidPath";
    case ReadError::InvalidRange:
      return "InvalidRange";
    case ReadError::InvalidLimit:
      return "InvalidLimit";
    case ReadError::NotFound:
      return "NotFound";
    case ReadError::Runtime:
      return "Runtime";
    case ReadError::Route:
      return "Route";
    case ReadError::Revoked:
      return "Revoked";
    case ReadError::Clock:
      return "Clock";
    case ReadError::Timeout:
      return "Timeout";
    case ReadError::Protocol:
      return "Protocol";
    case ReadError::TooLarge:
      return "TooLarge";
  }
  // Same fallback as in display, so both functions treat an out-of-range value as Runtime.
  return "Runtime";
}

}  // namespace qor::ingress::files
