#pragma once
// Test helper: a Server on a loopback port, served by a few threads, with
// its accept loop running until the fixture ends or drains it.

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>
#include <optional>

#include "async/workers.hpp"
#include "net/http1/server.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::net::http1::test {

class ServerFixture {
 public:
  // With `loops` the connections live on them (which must outlive the
  // fixture) rather than on the fixture's threads.
  ServerFixture(std::shared_ptr<Handler> handler, ServerLimits limits = {},
                std::shared_ptr<boost::asio::ssl::context> tls = nullptr, ServerEvents events = {},
                int threads = 4, std::shared_ptr<async::Workers> loops = nullptr)
      : io_(std::in_place, threads), strand_(make_server_strand(io_->executor())) {
    start(std::move(handler), limits, std::move(tls), std::move(events), std::move(loops));
  }

  // Served on `executor`, whose threads must run until the fixture is gone.
  // For a handler whose calls run on that executor's context: Asio lets the
  // side that completes a call touch the caller's context a moment after the
  // caller has resumed, so a context of the server's own, destroyed once its
  // connections have ended, could be freed under it.
  ServerFixture(boost::asio::any_io_executor executor, std::shared_ptr<Handler> handler)
      : strand_(make_server_strand(executor)) {
    start(std::move(handler), {}, nullptr, {});
  }

  ~ServerFixture() {
    stop_accepting();
    std::promise<void> done;
    boost::asio::post(strand_, [&] {
      server_->abort_all();
      done.set_value();
    });
    done.get_future().wait();
    // Let aborted tasks finish before the handler they share goes away.
    for (int i = 0; i < qor::testing::scaled(500) && connections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.reset();
  }

  unsigned short port() const { return port_; }
  boost::asio::any_io_executor executor() { return strand_.get_inner_executor(); }

  void stop_accepting() {
    if (stopped_) return;
    stopped_ = true;
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    accepting_future_.wait();
  }

  // Starts the drain; the future is ready when it has finished.
  std::future<void> drain() {
    stop_accepting();
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(strand_, server_->drain(),
                          [promise](std::exception_ptr) { promise->set_value(); });
    return future;
  }

  std::size_t connections() {
    std::promise<std::size_t> count;
    boost::asio::post(strand_, [&] { count.set_value(server_->connections()); });
    return count.get_future().get();
  }

 private:
  void start(std::shared_ptr<Handler> handler, ServerLimits limits,
             std::shared_ptr<boost::asio::ssl::context> tls, ServerEvents events,
             std::shared_ptr<async::Workers> loops = nullptr) {
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor acceptor(strand_.get_inner_executor());
    tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_unique<Server>(strand_, std::move(acceptor), std::move(handler),
                                       std::move(tls), limits, std::move(events));
    if (loops) server_->serve_on(std::move(loops));
    boost::asio::co_spawn(
        strand_, server_->accept_loop(),
        boost::asio::bind_cancellation_slot(
            stop_.slot(), [this](std::exception_ptr, std::expected<void, ErrorCode>) {
              accepting_.set_value();
            }));
  }

  std::optional<qor::testing::IoRunner> io_;
  ServerStrand strand_;
  std::unique_ptr<Server> server_;
  boost::asio::cancellation_signal stop_;
  std::promise<void> accepting_;
  std::future<void> accepting_future_ = accepting_.get_future();
  bool stopped_ = false;
  unsigned short port_ = 0;
};

}  // namespace qor::net::http1::test
