// ingress-forward-bench: the two qor processes of the forwarding comparison.
//   ingress-forward-bench relay
//     A test node relay (HTTP/2 on loopback, one thread): every CONNECT
//     stream is carried to the "x-qor-target-ip"/"x-qor-target-port" the
//     ingress sends.
//   ingress-forward-bench ingress PORT THREADS RELAY_ADDRESS OPEN_PORT...
//     The ingress on its plain listener with one running environment,
//     "bench", on that relay, whose OPEN_PORTs need no credential; clients
//     reach them as /bench/{port}/... or with CONNECT bench:{port}.
// Each prints "port=N" once listening and ends on SIGINT/SIGTERM.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/ingress_common/plain_ingress.hpp"
#include "ingress/server/listeners.hpp"
#include "ingress/to_environment/install.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "observability/logging.hpp"
#include "testing/h2server/h2server.hpp"

namespace asio = boost::asio;
namespace h2s = qor::testing::h2server;

namespace {

using qor::bench::NoKeys;

void wait_for_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

int run_relay() {
  // Block the signals before any thread starts, so sigwait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  h2s::Options options;
  options.max_concurrent_streams = 4096;
  // The windows the ingress itself announces to its relays: the protocol's
  // 64 KiB default would cap every tunnel at one window per round trip.
  options.initial_window_size = 4 * 1024 * 1024;
  options.connection_window_size = 32 * 1024 * 1024;
  // As a relay carrying many streams would: the answers that arrive in one
  // round of its loop leave in one write, not one each.
  options.send_per_round = true;
  h2s::Server relay(
      [](const h2s::RequestInfo& r) {
        if (r.method != "CONNECT")
          return h2s::Script{h2s::Action::head({{":status", "405"}}, true)};
        return h2s::Script{h2s::Action::tunnel_to("", 0)};
      },
      options);
  std::printf("port=%u\n", relay.port());
  std::fflush(stdout);
  wait_for_signal();
  relay.stop();
  return 0;
}

int run_ingress(unsigned short port, int threads, const std::string& relay_address,
                const std::vector<std::uint16_t>& open_ports) {
  namespace ing = qor::ingress;
  auto logging = qor::observability::logging::init("qor-ingress-forward-bench", true);
  if (!logging) {
    std::fprintf(stderr, "%s\n", logging.error().display().c_str());
    return 1;
  }
  // The ingress as the API server runs it: connections, their relay
  // streams and pooled backend connections on one-thread worker loops.
  auto workers = std::make_shared<qor::async::Workers>(static_cast<std::size_t>(threads));
  asio::io_context io(threads);

  auto store = std::make_shared<ing::routing::RouteStore>();
  store->replace(ing::routing::RouteCache{});
  ing::routing::RouteInfo route;
  route.instance_id = "bench";
  route.tenant_id = "t1";
  route.runtime_id = "bench-1";
  route.relay_address = relay_address;
  route.runtime_ip = "127.0.0.1";
  route.code = ing::routing::kRouteRunning;
  for (auto p : open_ports) route.forwarded_ports.push_back({p, 0});
  store->put(route);

  ing::config::H2PoolConfig pool;
  auto connector =
      std::make_shared<ing::relay::DataPlaneL4Connector>(io.get_executor(), pool, workers);
  auto ingress = std::make_shared<ing::server::Ingress>(
      ing::routing::IngressRouteResolver(store), store,
      ing::auth::IngressAuthenticator::with_verifier(std::make_shared<NoKeys>()), 50090, 8765,
      "127.0.0.1:1", std::vector<ing::config::StaticRoute>{});
  ingress->with_client_acl({}, true);
  ingress->with_connector(connector);
  // As the ingress runs: ordinary requests over pooled backend connections,
  // as many per endpoint as the nginx front keeps ("keepalive 512"; it
  // opens busy ones without a bound). With the default of 64 the 256
  // connections' row would measure requests queued for a connection:
  // a throughput cap of 64 / round trip, not what forwarding costs.
  ing::to_upstream::BackendHttpPoolConfig pool_config;
  pool_config.max_connections_per_endpoint = 512;
  pool_config.max_idle_connections_per_endpoint = 512;
  auto backend_pool =
      ing::to_upstream::BackendHttpPool::make(pool_config, io.get_executor(), workers);
  ingress->with_backend_pool(ing::to_upstream::pool_hooks(backend_pool));
  ing::to_environment::install(ingress->setup(), backend_pool);

  // A copy: the loops outlive `io` and whatever its queue still holds.
  return qor::bench::serve_plain_until_signal(io, std::move(ingress), port, threads, workers);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "relay") return run_relay();
  if (mode == "ingress" && argc >= 5) {
    std::vector<std::uint16_t> open_ports;
    for (int i = 5; i < argc; ++i)
      open_ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
    return run_ingress(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4],
                       open_ports);
  }
  std::fprintf(stderr,
               "usage: ingress-forward-bench relay\n"
               "       ingress-forward-bench ingress PORT THREADS RELAY_ADDRESS OPEN_PORT...\n");
  return 2;
}
