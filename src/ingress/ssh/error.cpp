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

#if defined(QOR_TEST_SEAMS)
std::string debug(const Error& error) {
  switch (error.kind_) {
    case Error::Kind::Invalid:
      return fmt::format("Invalid({:?})", error.text_);
    case Error::Kind::Forbidden:
      return "Forbidden";
    case Error::Kind::Timeout:
      return "Timeout";
    case Error::Kind::Protocol:
      return fmt::format("Protocol({:?})", error.text_);
    case Error::Kind::Io:
      return fmt::format("Io({:?})", error.text_);
    case Error::Kind::Target:
      return fmt::format("Target({:?})", error.text_);
  }
  return {};
}
#endif

}  // namespace qor::ingress::ssh
