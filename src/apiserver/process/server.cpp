#include "apiserver/process/server.hpp"

#include <sys/resource.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observability/log.hpp"
#include "transport/tcp_listen.hpp"

namespace qor::apiserver::process {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string os_error(const boost::system::error_code& ec) {
  return transport::system_error_text(ec);
}

std::string display(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  }
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return net::http1::transient_accept_error(ec);
}

namespace {

net::http1::ServerEvents log_events() {
  net::http1::ServerEvents events;
  events.handshake_timed_out = [] {
    QOR_WARN("qor_apiserver_process", "API TLS handshake timed out");
  };
  events.handshake_failed = [](const boost::system::error_code& ec) {
    QOR_WARN("qor_apiserver_process", "API TLS handshake failed", {"error", ec.message()});
  };
  events.task_failed = [](const std::string& what) {
    QOR_WARN("qor_apiserver_process", "API connection task failed", {"error", what});
  };
  events.accept_failed = [](const boost::system::error_code& ec) {
    QOR_WARN("qor_apiserver_process", "API accept failed", {"error", ec.message()});
  };
  // Once per connection, at INFO: a client holds a connection for the whole
  // bound for each line.
  events.send_timed_out = [](const tcp::endpoint& peer, std::chrono::milliseconds bound) {
    QOR_INFO("qor_apiserver_process",
             "API connection reset: the client took nothing within the send bound",
             {"peer", display(peer)}, {"bound_ms", static_cast<std::uint64_t>(bound.count())});
  };
  events.fewer_accepting_loops = [](std::size_t accepting, std::size_t loops,
                                    const boost::system::error_code& why) {
    rlimit limit{};
    const std::uint64_t soft =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::uint64_t>(limit.rlim_cur) : 0;
    QOR_WARN("qor_apiserver_process", "API listener accepts on fewer loops than it has",
             {"accepting", static_cast<std::uint64_t>(accepting)},
             {"loops", static_cast<std::uint64_t>(loops)}, {"error", why.message()},
             {"open_file_limit", soft});
  };
  return events;
}

}  // namespace

ApiServer::ApiServer(net::http1::ServerStrand executor, tcp::acceptor listener,
                     std::shared_ptr<net::http1::Handler> api,
                     std::optional<transport::TlsAcceptor> tls, ServerLimits limits,
                     std::shared_ptr<async::Workers> loops)
    : server_(std::make_unique<net::http1::Server>(std::move(executor), std::move(listener),
                                                   std::move(api), tls ? tls->context() : nullptr,
                                                   limits, log_events())) {
  if (loops) server_->serve_on(std::move(loops));
}

ApiServer::~ApiServer() = default;

asio::awaitable<std::expected<void, std::string>> ApiServer::accept_loop() {
  auto ended = co_await server_->accept_loop();
  if (!ended) co_return std::unexpected(os_error(ended.error()));
  std::expected<void, std::string> done;
  co_return done;
}

asio::awaitable<void> ApiServer::drain() { co_await server_->drain(); }

void ApiServer::abort_all() { server_->abort_all(); }

}  // namespace qor::apiserver::process
