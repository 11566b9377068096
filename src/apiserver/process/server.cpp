#include "apiserver/process/server.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observability/log.hpp"
#include "process/io_error.hpp"

namespace qor::apiserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return process::IoError::from_errno(ec.value()).display();
  }
  return ec.message();
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return net::http1::transient_accept_error(ec);
}

namespace {

// The request body as the management API reads it.
class ExchangeBody final : public http::RequestBody {
 public:
  explicit ExchangeBody(net::http1::Exchange& exchange) : exchange_(exchange) {}
  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<char> out) override {
    auto n = co_await exchange_.read_some(out);
    co_return n;
  }

 private:
  net::http1::Exchange& exchange_;
};

// Hands every request to the management API and writes its one answer.
class ApiHandler final : public net::http1::Handler {
 public:
  explicit ApiHandler(std::shared_ptr<http::Api> api) : api_(std::move(api)) {}

  asio::awaitable<void> serve(net::http1::Exchange& exchange) override {
    ExchangeBody body(exchange);
    http::Request request{exchange.head(), body};
    http::Response response = co_await api_->serve(request);
    auto ec = co_await exchange.respond(std::move(response));
    (void)ec;  // a connection error ends the connection; nothing to report
  }

 private:
  std::shared_ptr<http::Api> api_;
};

net::http1::ServerEvents log_events() {
  net::http1::ServerEvents events;
  events.handshake_timed_out = [] { QOR_WARN("qor_apiserver_process", "API TLS handshake timed out"); };
  events.handshake_failed = [](const boost::system::error_code& ec) {
    QOR_WARN("qor_apiserver_process", "API TLS handshake failed", {"error", ec.message()});
  };
  events.task_failed = [](const std::string& what) {
    QOR_WARN("qor_apiserver_process", "API connection task failed", {"error", what});
  };
  events.accept_failed = [](const boost::system::error_code& ec) {
    QOR_WARN("qor_apiserver_process", "API accept failed", {"error", ec.message()});
  };
  return events;
}

}  // namespace

ApiServer::ApiServer(asio::strand<asio::any_io_executor> executor, tcp::acceptor listener,
                     std::shared_ptr<http::Api> api, std::optional<transport::TlsAcceptor> tls,
                     ServerLimits limits)
    : server_(std::make_unique<net::http1::Server>(
          std::move(executor), std::move(listener), std::make_shared<ApiHandler>(std::move(api)),
          tls ? tls->context() : nullptr, limits, log_events())) {}

ApiServer::~ApiServer() = default;

asio::awaitable<std::expected<void, std::string>> ApiServer::accept_loop() {
  auto ended = co_await server_->accept_loop();
  if (!ended) co_return std::unexpected(os_error(ended.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> ApiServer::drain() { co_await server_->drain(); }

void ApiServer::abort_all() { server_->abort_all(); }

}  // namespace qor::apiserver
