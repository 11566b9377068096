#pragma once
// The SSH error's variant name with its payload, e.g. Invalid("x"), and
// whether it carries an underlying cause's text (Protocol and Io only).

#include <fmt/format.h>

#include <string>

#include "ingress/ssh/error.hpp"

namespace qor::ingress::ssh {

inline std::string debug(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Invalid:
      return fmt::format("Invalid({:?})", error.text());
    case Error::Kind::Forbidden:
      return "Forbidden";
    case Error::Kind::Timeout:
      return "Timeout";
    case Error::Kind::Protocol:
      return fmt::format("Protocol({:?})", error.text());
    case Error::Kind::Io:
      return fmt::format("Io({:?})", error.text());
    case Error::Kind::Target:
      return fmt::format("Target({:?})", error.text());
  }
  return {};
}

inline bool has_cause(const Error& error) {
  return error.kind() == Error::Kind::Protocol || error.kind() == Error::Kind::Io;
}

}  // namespace qor::ingress::ssh
