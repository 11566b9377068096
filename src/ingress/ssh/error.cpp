/*
 * Builds an error's display text from its kind, appending the stored text only for the four kinds
 * that carry one.
 */
#include "ingress/ssh/error.hpp"

namespace qor::ingress::ssh {

std::string Error::display() const {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid SSH configuration or target: " + text_;
    case Kind::Forbidden:
      return "SSH access denied";
    case Kind::Timeout:
      return "SSH activation or connection timed out; retry using the same AgentBinding";
    case Kind::Protocol:
      return "SSH protocol failed: " + text_;
    case Kind::Io:
      return "SSH I/O failed: " + text_;
    case Kind::Target:
      return "SSH target unavailable: " + text_;
  }
  // Reached only when kind_ matches no case; without a default, compilers can warn about an
  // unhandled new kind.
  return {};
}

}  // namespace qor::ingress::ssh
