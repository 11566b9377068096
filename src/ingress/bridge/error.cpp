#include "ingress/bridge/error.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace qor::ingress::bridge {

namespace websocket = boost::beast::websocket;

std::string DriverError::display() const {
  switch (kind_) {
    case Kind::Protocol:
      return protocol_ ? protocol_->display() : std::string();
    case Kind::Transport:
      return fmt::format("AgentServer transport failed: {}", transport_.message());
    case Kind::Disconnected:
      return "AgentServer disconnected; in-flight results may be unknown";
    case Kind::TimedOut:
      return "AgentServer transport timed out; in-flight results may be unknown";
    case Kind::OutputQueueFull:
      return "Vornix frontend output queue remained full until timeout";
  }
  return {};
}

std::string ConnectionError::display() const {
  switch (kind_) {
    case Kind::Handshake:
    case Kind::Driver:
      return driver_ ? driver_->display() : std::string();
    case Kind::DeadlinePassed:
      return "AgentServer connection deadline passed";
    case Kind::RouteChanged:
    case Kind::RouteRevoked:
      return "AgentServer route revoked";
  }
  return {};
}

std::string_view FrontendError::exit_reason() const {
  switch (kind_) {
    case Kind::Transport:
      return "frontend_transport";
    case Kind::Protocol:
      return "frontend_protocol";
    case Kind::SessionRevoked:
      return "auth_revoked";
    case Kind::Timeout:
      return "frontend_timeout";
    case Kind::RequestQueueFull:
      return "request_queue_full";
    case Kind::OutputClosed:
      return "output_closed";
    case Kind::Backend:
      break;
  }
  if (!backend_) return "backend_connect";
  switch (backend_->kind()) {
    case ConnectionError::Kind::RouteRevoked:
      return "route_revoked";
    case ConnectionError::Kind::Driver:
      break;
    default:
      return "backend_connect";
  }
  if (!backend_->driver()) return "backend_connect";
  switch (backend_->driver()->kind()) {
    case DriverError::Kind::Protocol:
      return "backend_protocol";
    case DriverError::Kind::Transport:
      return "backend_transport";
    case DriverError::Kind::Disconnected:
      return "backend_disconnected";
    case DriverError::Kind::TimedOut:
      return "backend_timeout";
    case DriverError::Kind::OutputQueueFull:
      return "output_queue_timeout";
  }
  return "backend_connect";
}

std::optional<std::string> FrontendError::protocol_text() const {
  if (kind_ == Kind::Protocol && protocol_) return protocol_->display();
  if (kind_ == Kind::Backend && backend_ && backend_->kind() == ConnectionError::Kind::Driver &&
      backend_->driver() && backend_->driver()->kind() == DriverError::Kind::Protocol) {
    return backend_->driver()->display();
  }
  return std::nullopt;
}

std::optional<boost::system::error_code> FrontendError::transport() const {
  if (kind_ == Kind::Transport) return transport_;
  if (kind_ == Kind::Backend && backend_ && backend_->kind() == ConnectionError::Kind::Driver &&
      backend_->driver() && backend_->driver()->kind() == DriverError::Kind::Transport) {
    return backend_->driver()->transport_error();
  }
  return std::nullopt;
}

bool io_error(const boost::system::error_code& error) {
  const auto& category = error.category();
  return category == boost::system::system_category() ||
         category == boost::system::generic_category() ||
         category == boost::asio::error::get_misc_category() ||
         category == boost::asio::error::get_netdb_category() ||
         category == boost::asio::error::get_addrinfo_category();
}

bool peer_departure(const boost::system::error_code& error) {
  // The byte stream reports a peer's reset as connection_aborted; our own
  // ends of a stream (a write timeout, a stop) are told apart before they
  // get here (the timeout flag, the stopped side).
  return error == boost::asio::error::connection_aborted ||
         error == boost::asio::error::connection_reset || error == boost::asio::error::broken_pipe;
}

std::string_view transport_kind(const boost::system::error_code& error) {
  if (error == websocket::error::closed) return "closed";
  if (error == websocket::error::buffer_overflow || error == websocket::error::message_too_big) {
    return "capacity";
  }
  if (error == boost::asio::error::eof) return "reset_without_closing_handshake";
  if (io_error(error)) return "io";
  if (error == websocket::condition::handshake_failed ||
      error.category() ==
          boost::beast::http::make_error_code(boost::beast::http::error::end_of_stream)
              .category()) {
    return "http_handshake";
  }
  // Invalid UTF-8 in a text message or a close reason is an encoding error,
  // not a framing one.
  if (error == websocket::error::bad_frame_payload ||
      error == websocket::error::bad_close_payload) {
    return "other_transport";
  }
  if (error == websocket::condition::protocol_violation) return "websocket_protocol";
  return "other_transport";
}

}  // namespace qor::ingress::bridge
