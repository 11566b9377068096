#include "ingress/ssh/error.hpp"

#include <fmt/format.h>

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
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Invalid:
      return fmt::format("Invalid({:?})", text_);
    case Kind::Forbidden:
      return "Forbidden";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Protocol:
      return fmt::format("Protocol({:?})", text_);
    case Kind::Io:
      return fmt::format("Io({:?})", text_);
    case Kind::Target:
      return fmt::format("Target({:?})", text_);
  }
  return {};
}

}  // namespace qor::ingress::ssh
