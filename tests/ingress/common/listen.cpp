#include "tests/ingress/common/listen.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/watched.hpp"
#include "ingress/assembly/http_listener.hpp"

namespace qor::ingress::test_support {

boost::asio::awaitable<void> serve_listener(std::shared_ptr<const server::Ingress> ingress,
                                            boost::asio::ip::tcp::acceptor listener,
                                            std::shared_ptr<boost::asio::ssl::context> tls,
                                            bool health) {
  // The stop value's sender lives as long as the listener: only the task's
  // cancellation ends it.
  auto [stop, receiver] =
      async::WatchSender<bool>::make(co_await boost::asio::this_coro::executor, false);
  assembly::HttpListener l{std::move(listener), std::move(ingress), std::move(tls)};
  l.health = health;
  if (health) l.name = "ingress-health";
  co_await assembly::serve_http_listener(std::move(l), std::move(receiver));
}

}  // namespace qor::ingress::test_support
