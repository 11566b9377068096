// http1-bench-server: the HTTP/1.1 server core answering every request with
// one small fixed body, for load comparisons with wrk beside nginx.
//   http1-bench-server PORT THREADS
// Prints "port=N" once listening; ends on SIGINT/SIGTERM.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "async/workers.hpp"
#include "net/http1/server.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The same bytes the API server's "route not found" answer carries.
constexpr std::string_view kBody =
    R"({"code":404,"data":null,"error":{"code":"NOT_FOUND","message":"route not found","outcome":"NOT_STARTED","request_id":"00000000-0000-4000-8000-000000000000","retry":"NEVER"},"message":"route not found"})";

class Fixed final : public qor::net::http1::Handler {
 public:
  asio::awaitable<void> serve(qor::net::http1::Exchange& ex) override {
    qor::net::http1::Response r{bhttp::status::not_found, 11};
    r.set(bhttp::field::content_type, "application/json");
    r.body() = kBody;
    co_await ex.respond(std::move(r));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  // The server's own context: its accept loop's start, its registry and the
  // sweep of deadlines, on this thread. The connections live on `threads`
  // one-thread loops, each accepting for itself: a request is read and
  // answered on its loop's thread with no strand and no hand-off, as the
  // API server and the ingress serve theirs.
  // The loops outlive the server's context: what that context still holds
  // when it goes may hand its last work to them.
  auto loops = std::make_shared<qor::async::Workers>(static_cast<std::size_t>(threads));
  asio::io_context io(1);
  qor::async::mark_one_thread(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  auto strand = asio::make_strand(io.get_executor());
  auto server = std::make_unique<qor::net::http1::Server>(strand, std::move(acceptor),
                                                          std::make_shared<Fixed>(), nullptr);
  server->serve_on(loops);
  loops->start();
  asio::co_spawn(strand, server->accept_loop(), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  // The server goes while its loops still run what it hands them.
  server.reset();
  loops->stop();
  loops->shutdown();
  return 0;
}
