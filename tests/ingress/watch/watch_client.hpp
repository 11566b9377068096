#pragma once
// A blocking WebSocket client of the command watch over TLS, for the tests
// that speak the protocol themselves (the browser test uses a page instead,
// so the Beast WebSocket headers stay out of its build).

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "testing/timeout/factor.hpp"
#include "testing/websocket/bounded_read.hpp"
#include "tests/ingress/watch/watch_fixture.hpp"

namespace qor::ingress::watch::testing {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// How long a client waits for the next frame the server owes it (a state,
// a Close, the end of the connection), scaled by the test timeout factor:
// a frame that never comes fails the test at that read, once, and the
// client's later reads give up at once, so a lost state costs one bound
// instead of holding the test until its timeout.
inline std::chrono::seconds frame_wait() { return qor::testing::scaled(std::chrono::seconds(10)); }

// What a client read: a text message, or the end of the connection with or
// without a Close frame.
struct Received {
  enum class Kind { Text, Close, Ended } kind = Kind::Ended;
  std::string text;
  websocket::close_reason reason;  // Close: code none means a Close without code
  std::string error;               // Ended: why
};

// One blocking WebSocket client over TLS; every read gives up after
// frame_wait().
class WatchClient {
 public:
  WatchClient(std::uint16_t port, std::string_view key, const std::string& ca_file)
      : ssl_(asio::ssl::context::tls_client), ws_(io_, ssl_) {
    ssl_.load_verify_file(ca_file);
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    auto& socket = beast::get_lowest_layer(ws_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  void ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }

  Received read() {
    Received r;
    if (gave_up_) {
      r.error = "an earlier read waited in vain";
      return r;
    }
    beast::flat_buffer buffer;
    const auto got = qor::testing::read_within(io_, frame_wait(), beast::get_lowest_layer(ws_),
                                               [&](auto done) { ws_.async_read(buffer, done); });
    const boost::system::error_code ec = got.error;
    if (ec == asio::error::timed_out) {
      gave_up_ = true;
      ADD_FAILURE() << "no frame within " << frame_wait().count() << " s";
    }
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
  bool gave_up_ = false;
};

// The command watch on the wire: a TLS connection that sends the upgrade
// request and masked frames as written here and reads the server's answer
// and frames byte for byte, answering nothing by itself.
class RawWatch {
 public:
  // `receive_buffer` (bytes, 0: the system's) is set before connecting, so
  // that a client that stops reading stops taking soon.
  RawWatch(std::uint16_t port, const std::string& ca_file, int receive_buffer = 0)
      : ssl_(asio::ssl::context::tls_client), stream_(io_, ssl_) {
    ssl_.load_verify_file(ca_file);
    stream_.set_verify_mode(asio::ssl::verify_peer);
    auto& socket = stream_.next_layer();
    socket.open(tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    stream_.handshake(asio::ssl::stream_base::client);
  }

  // Sends the upgrade request with `key` and gives the answer's head, up to
  // and including its empty line.
  std::string upgrade(std::string_view key) {
    const std::string request = "GET " + std::string(kWatchPath) +
                                " HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\n"
                                "connection: Upgrade\r\nsec-websocket-key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n"
                                "x-auth: " +
                                std::string(key) + "\r\n\r\n";
    asio::write(stream_, asio::buffer(request));
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_more()) return received_;
    }
    std::string head = received_.substr(0, end + 4);
    received_.erase(0, end + 4);
    return head;
  }

  // One final frame, masked as a client's must be.
  void send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    }
    asio::write(stream_, asio::buffer(out));
  }

  // The next frame as it came, header included; what arrived when the
  // connection ended first.
  std::string read_frame() {
    if (!need(2)) return take(received_.size());
    std::size_t length = static_cast<unsigned char>(received_[1]) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (!need(4)) return take(received_.size());
      length = (static_cast<std::size_t>(static_cast<unsigned char>(received_[2])) << 8) |
               static_cast<unsigned char>(received_[3]);
      header = 4;
    }
    if (!need(header + length)) return take(received_.size());
    return take(header + length);
  }

  // Whether the server reset the connection, seen without reading from it.
  bool reset() {
    pollfd p{stream_.next_layer().native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    return (p.revents & (POLLERR | POLLHUP)) != 0;
  }

  // Whether the server ended the connection with nothing more sent.
  bool ended() { return received_.empty() && !receive_more() && received_.empty(); }

  // Takes at most `most` more bytes off the connection (what a client that
  // reads slowly takes at a time); whether the connection is still open.
  bool take_some(std::size_t most) { return receive_more(most); }

 private:
  bool receive_more(std::size_t most = 4096) {
    if (gave_up_) return false;
    char chunk[4096];
    const auto room = asio::buffer(chunk, std::min(most, sizeof chunk));
    const auto got =
        qor::testing::read_within(io_, frame_wait(), stream_.next_layer(),
                                  [&](auto done) { stream_.async_read_some(room, done); });
    received_.append(chunk, got.bytes);
    if (got.error == asio::error::timed_out) {
      gave_up_ = true;
      ADD_FAILURE() << "nothing more within " << frame_wait().count() << " s";
    }
    return !got.error && got.bytes > 0;
  }
  bool need(std::size_t n) {
    while (received_.size() < n) {
      if (!receive_more()) return false;
    }
    return true;
  }
  std::string take(std::size_t n) {
    std::string out = received_.substr(0, n);
    received_.erase(0, n);
    return out;
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string received_;
  bool gave_up_ = false;
};

inline std::unique_ptr<WatchClient> WatchFixture::client(std::string_view key) {
  return std::make_unique<WatchClient>(port, key, pki.ca_certificate());
}

}  // namespace qor::ingress::watch::testing
