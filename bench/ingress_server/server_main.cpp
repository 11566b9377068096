// ingress-bench-server: a test-built ingress on the plain listener, with a
// ready but empty route table and no coordinator, for load comparisons with
// wrk beside nginx. A control-plane path reaches a static route that the
// ingress answers itself on the plain listener (426), so no upstream is
// involved. As the API server runs its ingress (and as nginx runs its
// workers): each connection on one of THREADS one-thread worker loops.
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

#include "async/workers.hpp"
#include "bench/ingress_common/plain_ingress.hpp"
#include "ingress/config/static_route.hpp"
#include "ingress/server/listeners.hpp"
#include "observability/logging.hpp"

namespace asio = boost::asio;

using qor::bench::NoKeys;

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

  auto workers = std::make_shared<qor::async::Workers>(static_cast<std::size_t>(threads));
  asio::io_context io(1);
  return qor::bench::serve_plain_until_signal(io, std::move(ingress), port, threads, workers);
}
