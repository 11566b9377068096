#pragma once
// The API listener: one task per accepted connection (TLS handshake unless
// the listener serves loopback HTTP, then HTTP/1.1 with every request handed
// to the management API), and the graceful drain of those tasks at shutdown.
// The connections are served by the HTTP/1.1 layer; this adds the
// management API and the server's log events.
// Includes Asio: include it only from the process entry and tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "net/http1/server.hpp"
#include "transport/tls.hpp"

namespace qor::async {
class Workers;
}  // namespace qor::async

namespace qor::apiserver::process {

// Time limits of API connections: handshake 10 s, request head 10 s,
// drain 15 s, accept back-off 100 ms, and the send bound the process
// reads (QOR_HTTP_SEND_TIMEOUT_SEC).
using ServerLimits = net::http1::ServerLimits;

// Accept errors that come from a momentary lack of resources (descriptors,
// buffers, memory) or from a peer that left before being accepted. The
// listener waits briefly and accepts again instead of ending the process.
bool transient_accept_error(const boost::system::error_code& ec);

// The display text of a socket error: the system's text and its number for
// operating-system errors ("Too many open files (os error 24)").
std::string os_error(const boost::system::error_code& ec);

// "1.2.3.4:5" or "[::1]:5".
std::string display(const boost::asio::ip::tcp::endpoint& endpoint);

class ApiServer {
 public:
  // `executor` must be a strand: the accept loop, the drain and the task
  // registry all run on it. `api` is the management API's request pipeline.
  // With `loops` every connection lives on the loop that accepted it (each
  // accepts for itself, see net::http1::Server::serve_on), otherwise on a
  // strand over the listener's executor.
  ApiServer(net::http1::ServerStrand executor, boost::asio::ip::tcp::acceptor listener,
            std::shared_ptr<net::http1::Handler> api, std::optional<transport::TlsAcceptor> tls,
            ServerLimits limits = {}, std::shared_ptr<async::Workers> loops = nullptr);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Accepts connections and spawns a task for each, until cancelled (the
  // caller races it with its shutdown events) or an accept fails with an
  // error that is not transient, which is returned as its display text.
  boost::asio::awaitable<std::expected<void, std::string>> accept_loop();

  // Asks every connection to finish, waits at most `drain` for them, aborts
  // the rest and waits until they have ended.
  boost::asio::awaitable<void> drain();

  // Aborts every connection without waiting (the process is ending on an
  // accept failure).
  void abort_all();

 private:
  std::unique_ptr<net::http1::Server> server_;
};

}  // namespace qor::apiserver::process
