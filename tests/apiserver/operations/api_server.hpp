#pragma once
// The management API's HTTP/1.1 server on a loopback port, on the executor
// the client set runs on: the process runs everything on one io_context, and a
// channel first used from a request would otherwise be bound to a context
// that ends before the client set does.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "async/workers.hpp"
#include "net/http1/server.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::apiserver::testing {

class ApiServerOn {
 public:
  // With `loops`, each connection is served on one of those one-thread
  // loops, as the process serves its API.
  ApiServerOn(boost::asio::any_io_executor executor, std::shared_ptr<net::http1::Handler> handler,
              std::shared_ptr<async::Workers> loops = nullptr)
      : strand_(net::http1::make_server_strand(executor)) {
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor acceptor(executor);
    tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_unique<net::http1::Server>(strand_, std::move(acceptor), std::move(handler),
                                                   nullptr);
    if (loops) server_->serve_on(std::move(loops));
    boost::asio::co_spawn(
        strand_, server_->accept_loop(),
        boost::asio::bind_cancellation_slot(
            stop_.slot(), [this](std::exception_ptr, std::expected<void, net::http1::ErrorCode>) {
              accepting_.set_value();
            }));
  }

  // The executor must still run here.
  ~ApiServerOn() {
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    accepting_.get_future().wait();
    std::promise<void> aborted;
    boost::asio::post(strand_, [&] {
      server_->abort_all();
      aborted.set_value();
    });
    aborted.get_future().wait();
    for (int i = 0; i < qor::testing::scaled(500) && connections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.reset();
  }

  unsigned short port() const { return port_; }

 private:
  std::size_t connections() {
    std::promise<std::size_t> count;
    boost::asio::post(strand_, [&] { count.set_value(server_->connections()); });
    return count.get_future().get();
  }

  net::http1::ServerStrand strand_;
  std::unique_ptr<net::http1::Server> server_;
  boost::asio::cancellation_signal stop_;
  std::promise<void> accepting_;
  unsigned short port_ = 0;
};

}  // namespace qor::apiserver::testing
