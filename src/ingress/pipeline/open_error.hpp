#pragma once
// Why a stream to an environment could not be opened, and the route
// resolution failures inside it. The answers to them are in responses.hpp.
//
// ResolveError mirrors the route resolver's error (its variants and texts);
// the resolver will produce these values directly once it is part of the tree.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ingress/auth/authenticator.hpp"

namespace qor::ingress::pipeline {

struct ResolveError {
  enum class Kind : std::uint8_t {
    NotReady,
    NotFound,
    EnvironmentStatus,
    MissingEndpoint,
    Unavailable,
    Resuming,
    ResumeRejected,
  };
  struct Status {
    std::int32_t code = 0;
    std::string message;
    std::int32_t error_code = 0;
    std::int32_t exit_code = 0;
    std::int32_t type = 0;
  };

  Kind kind = Kind::NotReady;
  std::string text;  // Unavailable: the cause; ResumeRejected: the reason
  Status status;     // EnvironmentStatus only

  static ResolveError of(Kind kind, std::string text = {}) { return {kind, std::move(text), {}}; }
  static ResolveError environment_status(Status status) {
    return {Kind::EnvironmentStatus, {}, std::move(status)};
  }
  std::string display() const;
};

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
