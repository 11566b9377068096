/*
 * Turns a store error into log text and into the error type that agent callers see.
 */
#include "agent/store/error.hpp"

namespace qor::agent::store {

std::string Error::display() const {
  // Indexed by the numeric value of the kind, so the names must keep the order of Error::Kind, and
  // a new kind needs its name at the same position.
  static constexpr std::string_view kNames[] = {"Invalid", "Conflict", "Corrupt", "Unavailable",
                                                "OutcomeUnknown"};
  return std::string(kNames[static_cast<std::size_t>(kind_)]) + ": " + message_;
}

agent::Error to_agent_error(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Invalid:
      return agent::Error(agent::ErrorKind::Invalid, error.message());
    case Error::Kind::Conflict:
      return agent::Error(agent::ErrorKind::Conflict, error.message());
    case Error::Kind::Corrupt:
      return agent::Error(agent::ErrorKind::Unavailable, "invalid stored Agent state");
    case Error::Kind::Unavailable:
      return agent::Error(agent::ErrorKind::Unavailable, error.message());
    case Error::Kind::OutcomeUnknown:
      // Falls out to the return below, which also ends the function. With no default label, a
      // compiler can warn about an unhandled kind.
      break;
  }
  return agent::Error(agent::ErrorKind::OutcomeUnknown, error.message());
}

}  // namespace qor::agent::store
