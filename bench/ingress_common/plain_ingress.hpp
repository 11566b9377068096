#pragma once
// What the ingress benchmark processes share: a verifier that knows no key
// (their routes need none) and serving one ingress on a plain loopback
// listener until SIGINT/SIGTERM.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingress/server/listeners.hpp"

namespace qor::bench {

// Nobody is authenticated here: every credential is refused.
class NoKeys final : public qor::ingress::auth::CredentialVerifier {
 public:
  std::string describe() const override { return "no keys"; }
  boost::asio::awaitable<qor::ingress::auth::AuthResult> verify(std::string) override {
    qor::ingress::auth::AuthResult refused =
        std::unexpected(qor::ingress::auth::AuthError::invalid_token("API key rejected"));
    co_return refused;
  }
};

// Listens on 127.0.0.1:`port` (0: any), prints "port=N" once listening and
// serves `ingress` on `threads` threads of `io` until a signal ends it.
inline int serve_plain_until_signal(boost::asio::io_context& io,
                                    std::shared_ptr<qor::ingress::server::Ingress> ingress,
                                    unsigned short port, int threads) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::cancellation_signal stop;
  asio::co_spawn(io, qor::ingress::server::serve_http(std::move(ingress), std::move(acceptor), nullptr),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace qor::bench
