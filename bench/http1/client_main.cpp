// http1-bench-client: the pooled client's request rate against one URL.
//   http1-bench-client URL CONNECTIONS SECONDS
// Runs CONNECTIONS calls at once on one thread (like `wrk -t1 -cN`) and
// prints "requests=N seconds=S rps=R errors=E".

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "net/http1/client.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using clock_type = std::chrono::steady_clock;

namespace {

// The URL is parsed once, then CONNECTIONS coroutines share one pooled client and one Totals. Each
// has a single request in flight and starts the next when the previous one ends, until a common
// end time. io.run() returns once they have all finished, and the totals are read after that.
// Plain counters suffice because one thread runs every worker.
struct Totals {
  long requests = 0;
  long errors = 0;
};

asio::awaitable<void> worker(std::shared_ptr<qor::net::http1::Client> client,
                             qor::net::http1::Origin origin, std::string target,
                             clock_type::time_point end, Totals& totals) {
  // Tested between requests, so a call begun just before the end still finishes and is counted.
  while (clock_type::now() < end) {
    qor::net::http1::ClientRequest request{bhttp::verb::get, target, 11};
    auto response = co_await client->fetch(origin, std::move(request),
                                           clock_type::now() + std::chrono::seconds(10), 1 << 20);
    // Any response counts as a request, whatever its status code.
    if (response) {
      totals.requests++;
    } else {
      totals.errors++;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: http1-bench-client URL CONNECTIONS SECONDS\n");
    return 2;
  }
  std::string url = argv[1];
  auto origin = qor::net::http1::Origin::parse(url);
  if (!origin) return 2;
  const auto path_start = url.find('/', url.find("//") + 2);
  std::string target = path_start == std::string::npos ? "/" : url.substr(path_start);
  const int connections = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  qor::net::http1::ClientOptions options;
  options.max_idle_per_origin = static_cast<std::size_t>(connections);
  asio::io_context io(1);
  // Declared after the context: its pooled connections close before it goes.
  auto client = *qor::net::http1::Client::make(options);
  Totals totals;
  const auto start = clock_type::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(io, worker(client, *origin, target, end, totals), asio::detached);
  }
  io.run();
  // Measured after the last call, so late answers lengthen the divisor too.
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("requests=%ld seconds=%.2f rps=%.0f errors=%ld\n", totals.requests, elapsed,
              static_cast<double>(totals.requests) / elapsed, totals.errors);
  return 0;
}
