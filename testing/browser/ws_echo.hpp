#pragma once
// A WebSocket echo server on 127.0.0.1 (Beast), for browser and client tests:
// every message comes back with the same bytes and the same text/binary kind.
// Runs on a thread of its own from construction to destruction. With a
// certificate and key (PEM files) it speaks TLS (wss://).

#include <cstdint>
#include <memory>
#include <string>

namespace qor::testing::browser {

class WsEchoServer {
 public:
  WsEchoServer();
  WsEchoServer(const std::string& certificate_file, const std::string& private_key_file);
  ~WsEchoServer();
  WsEchoServer(const WsEchoServer&) = delete;
  WsEchoServer& operator=(const WsEchoServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // WebSocket handshakes completed so far.
  [[nodiscard]] std::uint64_t sessions() const;
  // Messages echoed so far.
  [[nodiscard]] std::uint64_t messages() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::testing::browser
