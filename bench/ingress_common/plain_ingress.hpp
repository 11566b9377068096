#pragma once
// What the ingress benchmark processes share: a verifier that knows no key
// (their routes need none) and serving one ingress on a plain loopback
// listener until SIGINT/SIGTERM, its connections on the shared runtime's
// threads or, as the API server runs its embedded ingress, on worker loops.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/workers.hpp"
#include "ingress/server/listeners.hpp"
#include "net/http1/server.hpp"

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

// Accepts on `acceptor` and hands every connection to `server` with the next
// worker loop as its home. Runs on the server's strand.
inline boost::asio::awaitable<void> accept_onto_workers(qor::net::http1::Server& server,
                                                        boost::asio::ip::tcp::acceptor acceptor,
                                                        qor::async::Workers& workers) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(workers.next(), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) server.adopt(std::move(socket));
  }
}

// Listens on 127.0.0.1:`port` (0: any), prints "port=N" once listening and
// serves `ingress` until a signal ends it: on `threads` threads of `io`, or
// with `workers` (started here) on their loops, `io` then running the accept
// loop on one thread.
inline int serve_plain_until_signal(boost::asio::io_context& io,
                                    std::shared_ptr<qor::ingress::server::Ingress> ingress,
                                    unsigned short port, int threads,
                                    std::shared_ptr<qor::async::Workers> workers = nullptr) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::cancellation_signal stop;
  std::unique_ptr<qor::net::http1::Server> server;
  const auto strand = asio::make_strand(io.get_executor());
  if (workers) {
    workers->start();
    server = qor::ingress::server::http_connections(std::move(ingress), nullptr, strand,
                                                    std::chrono::milliseconds(1000));
    asio::co_spawn(strand, accept_onto_workers(*server, std::move(acceptor), *workers),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    threads = 1;
  } else {
    asio::co_spawn(
        io, qor::ingress::server::serve_http(std::move(ingress), std::move(acceptor), nullptr),
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    if (!server) {
      io.stop();
      return;
    }
    // Connections live on the worker loops and hold the server's strand:
    // they are drained (closed, those in flight ended) before the loops
    // stop, so none outlives the runtime it was served on.
    stop.emit(asio::cancellation_type::terminal);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          co_await server->drain();
          io.stop();
        },
        asio::detached);
  });
  std::vector<std::thread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : runners) t.join();
  if (workers) {
    workers->stop();
    workers->shutdown();
  }
  return 0;
}

}  // namespace qor::bench
