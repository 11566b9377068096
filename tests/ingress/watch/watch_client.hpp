#pragma once
// A blocking WebSocket client of the command watch over TLS, for the tests
// that speak the protocol themselves (the browser test uses a page instead,
// so the Beast WebSocket headers stay out of its build).

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/ingress/watch/watch_fixture.hpp"

namespace qor::ingress::watch::testing {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// What a client read: a text message, or the end of the connection with or
// without a Close frame.
struct Received {
  enum class Kind { Text, Close, Ended } kind = Kind::Ended;
  std::string text;
  websocket::close_reason reason;  // Close: code none means a Close without code
  std::string error;               // Ended: why
};

// One blocking WebSocket client over TLS; every read gives up after the
// socket's receive timeout.
class WatchClient {
 public:
  WatchClient(std::uint16_t port, std::string_view key, const std::string& ca_file)
      : ssl_(asio::ssl::context::tls_client), ws_(io_, ssl_) {
    ssl_.load_verify_file(ca_file);
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    auto& socket = beast::get_lowest_layer(ws_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    std::string header(key);
    ws_.set_option(websocket::stream_base::decorator([header](websocket::request_type& r) {
      if (!header.empty()) r.set("x-auth", header);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    ws_.handshake("localhost", std::string(kWatchPath));
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }

  Received read() {
    Received r;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (!ec) {
      r.kind = Received::Kind::Text;
      r.text = beast::buffers_to_string(buffer.data());
    } else if (ec == websocket::error::closed) {
      r.kind = Received::Kind::Close;
      r.reason = ws_.reason();
    } else {
      r.kind = Received::Kind::Ended;
      r.error = ec.message();
    }
    return r;
  }

  // Reads until a text message arrives; empty when the connection ended.
  std::string read_text() {
    Received r = read();
    return r.kind == Received::Kind::Text ? r.text : std::string();
  }

  std::vector<std::string> pongs;

 private:
  asio::io_context io_;
  asio::ssl::context ssl_;
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
};

inline std::unique_ptr<WatchClient> WatchFixture::client(std::string_view key) {
  return std::make_unique<WatchClient>(port, key, pki.ca_certificate());
}

}  // namespace qor::ingress::watch::testing
