#pragma once
// Why a stream to an environment could not be opened, the route resolution
// failures among them included. The answers to them are in responses.hpp.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ingress/auth/authenticator.hpp"
#include "ingress/routing/resolve_error.hpp"

namespace qor::ingress::pipeline {

using routing::ResolveError;

struct IngressOpenError;

// A stream-level failure: an I/O error whose kind carries the meaning, and
// possibly the open error that caused it.
struct StreamError {
  enum class Kind : std::uint8_t {
    NotConnected,       // a replacement route is worth waiting for
    InvalidData,        // likewise
    PermissionDenied,   // authorization refused
    WouldBlock,         // relay rate refusal
    TimedOut,           // relay time-out
    ConnectionRefused,  // relay refused the connection
    ConnectionAborted,  // route cancelled
    InvalidInput,
    BrokenPipe,     // writing after the write side ended or was reset
    UnexpectedEof,  // the peer ended the connection before it was usable
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
  std::shared_ptr<const IngressOpenError> inner;

  // The inner error's text when there is one, else the message.
  std::string display() const;
};

struct IngressOpenError {
  struct TenantNotAuthorized {};
  struct Draining {};
  struct RouteChanged {};
  std::variant<ResolveError, auth::AuthError, TenantNotAuthorized, Draining, RouteChanged,
               StreamError>
      error;

  // "route cache is not ready", "tenant is not authorized for this workload",
  // "Relay connection failed: {stream error}", ...
  std::string display() const;
};

}  // namespace qor::ingress::pipeline
