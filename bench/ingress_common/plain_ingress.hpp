#pragma once
// What the ingress benchmark processes share: a verifier that knows no key
// (their routes need none) and serving one ingress on a plain loopback
// listener until SIGINT/SIGTERM, its connections on the shared runtime's
// threads or, as the API server runs its embedded ingress, on worker loops.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/watched.hpp"
#include "async/workers.hpp"
#include "ingress/assembly/http_listener.hpp"
#include "ingress/server/ingress.hpp"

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
  if (workers) {
    workers->start();
    threads = 1;
  }
  // The listener the process runs: its accept loop, its connection server
  // and its drain. A signal stops it; the drain ends the connections (those
  // on worker loops too, before the loops stop) and then the runtime.
  auto watched = qor::async::WatchSender<bool>::make(io.get_executor(), false);
  auto& stop = watched.first;
  qor::ingress::assembly::HttpListener listener{std::move(acceptor), std::move(ingress), nullptr};
  listener.drain = std::chrono::milliseconds(1000);
  listener.workers = workers;
  asio::co_spawn(
      io,
      qor::ingress::assembly::serve_http_listener(std::move(listener), std::move(watched.second)),
      [&io](const std::exception_ptr&) { io.stop(); });
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&stop](auto, int) { stop.send(true); });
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
