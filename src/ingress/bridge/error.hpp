#pragma once
// How a bridged agent session fails: the agent-server side's `DriverError`,
// the result of running or opening the agent-server connection
// (`ConnectionError`), and the failure of the whole bridge (`FrontendError`)
// with the exit reason each one is logged under.

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/session/error.hpp"

namespace qor::ingress::bridge {

using session::ProtocolError;

// The agent-server side's failure.
class DriverError {
 public:
  enum class Kind : unsigned char { Protocol, Transport, Disconnected, TimedOut, OutputQueueFull };

  static DriverError protocol(ProtocolError error) {
    DriverError e(Kind::Protocol);
    e.protocol_ = std::move(error);
    return e;
  }
  // The WebSocket library's error, as the transport failure; also used for
  // failures of the entry point's own agent-server handshake.
  static DriverError from(boost::system::error_code error) {
    DriverError e(Kind::Transport);
    e.transport_ = error;
    return e;
  }
  static DriverError disconnected() { return DriverError(Kind::Disconnected); }
  static DriverError timed_out() { return DriverError(Kind::TimedOut); }
  static DriverError output_queue_full() { return DriverError(Kind::OutputQueueFull); }

  Kind kind() const { return kind_; }
  // Set for `Protocol`.
  const std::optional<ProtocolError>& protocol_error() const { return protocol_; }
  // Set for `Transport`.
  boost::system::error_code transport_error() const { return transport_; }
  std::string display() const;

 private:
  explicit DriverError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<ProtocolError> protocol_;
  boost::system::error_code transport_;
};

// Opening or running the agent-server connection failed.
class ConnectionError {
 public:
  enum class Kind : unsigned char {
    // Failures of opening the connection (the entry point's).
    Handshake,       // the WebSocket client handshake failed: `driver` holds it
    DeadlinePassed,  // the request deadline passed during the handshake
    RouteChanged,    // the route was cancelled during the handshake
    // Failures of running it.
    Driver,        // the driver failed: `driver` holds why
    RouteRevoked,  // the route was cancelled while bridging
  };

  static ConnectionError driver_failure(DriverError error) {
    return ConnectionError(Kind::Driver, std::move(error));
  }
  static ConnectionError handshake(DriverError error) {
    return ConnectionError(Kind::Handshake, std::move(error));
  }
  static ConnectionError route_revoked() { return ConnectionError(Kind::RouteRevoked); }
  static ConnectionError route_changed() { return ConnectionError(Kind::RouteChanged); }
  static ConnectionError deadline_passed() { return ConnectionError(Kind::DeadlinePassed); }

  Kind kind() const { return kind_; }
  const std::optional<DriverError>& driver() const { return driver_; }
  std::string display() const;

 private:
  explicit ConnectionError(Kind kind, std::optional<DriverError> driver = std::nullopt)
      : kind_(kind), driver_(std::move(driver)) {}

  Kind kind_;
  std::optional<DriverError> driver_;
};

// The failure of the frontend link, and so of the whole bridge.
class FrontendError {
 public:
  enum class Kind : unsigned char {
    Transport,         // the frontend WebSocket's error
    Protocol,          // a protocol rule broken on the frontend side
    Backend,           // the agent-server side ended with an error
    SessionRevoked,    // the business session ended
    Timeout,           // frontend silence or a frontend write past its time
    RequestQueueFull,  // a request found the request queue full
    OutputClosed,      // the driver side is gone
  };

  static FrontendError transport(boost::system::error_code error) {
    FrontendError e(Kind::Transport);
    e.transport_ = error;
    return e;
  }
  static FrontendError protocol(ProtocolError error) {
    FrontendError e(Kind::Protocol);
    e.protocol_ = std::move(error);
    return e;
  }
  static FrontendError backend(ConnectionError error) {
    FrontendError e(Kind::Backend);
    e.backend_ = std::move(error);
    return e;
  }
  static FrontendError session_revoked() { return FrontendError(Kind::SessionRevoked); }
  static FrontendError timeout() { return FrontendError(Kind::Timeout); }
  static FrontendError request_queue_full() { return FrontendError(Kind::RequestQueueFull); }
  static FrontendError output_closed() { return FrontendError(Kind::OutputClosed); }

  Kind kind() const { return kind_; }
  const std::optional<ProtocolError>& protocol_error() const { return protocol_; }
  boost::system::error_code transport_error() const { return transport_; }

  // The exit reason logged as `error_kind`.
  std::string_view exit_reason() const;
  // The protocol error's text for "frontend_protocol" and "backend_protocol".
  std::optional<std::string> protocol_text() const;
  // The WebSocket error for "frontend_transport" and "backend_transport".
  std::optional<boost::system::error_code> transport() const;

 private:
  explicit FrontendError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<ProtocolError> protocol_;
  boost::system::error_code transport_;
  std::optional<ConnectionError> backend_;
};

// The class of a WebSocket library error: "closed", "io", "capacity",
// "reset_without_closing_handshake", "websocket_protocol",
// "http_handshake" or "other_transport".
std::string_view transport_kind(const boost::system::error_code& error);
// Whether the error is an I/O error of the platform; then its kind (text)
// and operating-system code are logged with it.
bool io_error(const boost::system::error_code& error);
// Whether the frontend's transport failed because the browser left: its
// kernel reset the connection or refused our bytes after its close. On a
// loaded machine the browser's close frame and FIN can be overtaken by the
// reset its kernel sends in answer to a frame of ours that crossed them, and
// then the close frame never arrives; the two cannot be told apart here, so
// both are the browser's own end, like the end of its stream.
bool peer_departure(const boost::system::error_code& error);

}  // namespace qor::ingress::bridge
