// ingress-bench-server: a test-built ingress on the plain listener, with a
// ready but empty route table and no coordinator, for load comparisons with
// wrk beside nginx. A control-plane path reaches a static route that the
// ingress answers itself on the plain listener (426), so no upstream is
// involved.
//   ingress-bench-server PORT THREADS
// Prints "port=N" once listening; ends on SIGINT/SIGTERM. Logging follows
// the usual environment (QOR_LOG and friends).

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ingress/config/static_route.hpp"
#include "ingress/server/listeners.hpp"
#include "observability/logging.hpp"

namespace asio = boost::asio;

namespace {

// Nobody is authenticated here: every credential is refused.
class NoKeys final : public qor::ingress::auth::CredentialVerifier {
 public:
  std::string describe() const override { return "no keys"; }
  asio::awaitable<qor::ingress::auth::AuthResult> verify(std::string) override {
    qor::ingress::auth::AuthResult refused =
        std::unexpected(qor::ingress::auth::AuthError::invalid_token("API key rejected"));
    co_return refused;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  auto logging = qor::observability::logging::init("qor-ingress-bench", true);
  if (!logging) {
    std::fprintf(stderr, "%s\n", logging.error().display().c_str());
    return 1;
  }

  auto store = std::make_shared<qor::ingress::routing::RouteStore>();
  store->replace(qor::ingress::routing::RouteCache{});
  auto routes =
      qor::ingress::config::parse_static_routes(qor::ingress::config::kDefaultControlPlaneRoutes);
  if (!routes) return 1;
  auto ingress = std::make_shared<qor::ingress::server::Ingress>(
      qor::ingress::routing::IngressRouteResolver(store), store,
      qor::ingress::auth::IngressAuthenticator::with_verifier(std::make_shared<NoKeys>()), 50090,
      8765, "127.0.0.1:1", std::move(*routes));
  ingress->with_client_acl({}, true);

  asio::io_context io(threads);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::cancellation_signal stop;
  asio::co_spawn(io, qor::ingress::server::serve_http(ingress, std::move(acceptor), nullptr),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
