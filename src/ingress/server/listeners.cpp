#include "ingress/server/listeners.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <optional>
#include <span>
#include <variant>

#include "ingress/pipeline/frame.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"

namespace qor::ingress::server {

namespace asio = boost::asio;
using pipeline::Reply;
using pipeline::RequestHead;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "data_plane_gateway::ingress::server";

// The rest of a write the socket did not take whole; the answer's headers
// live until it ends.
asio::awaitable<void> finish_answer(Reply reply, asio::awaitable<net::http1::ErrorCode> rest) {
  auto ec = co_await std::move(rest);
  (void)ec;  // a write error ends the connection; nothing more to do
  (void)reply;
}

// Writes `reply` on the exchange and returns what is left to await, or
// nothing when the socket took it whole (or it was answered already).
std::optional<asio::awaitable<void>> write_answer(net::http1::Exchange& exchange, Reply reply) {
  if (reply.answered) return std::nullopt;
  // Written from its parts: no Response made and taken apart for it.
  const std::span<const std::pair<std::string, std::string>> headers(reply.headers.list());
  auto now = exchange.respond_text_now(reply.status, headers, std::move(reply.body));
  if (now.done()) return std::nullopt;
  // The rest may read the headers: they go with it (a moved list keeps
  // its elements where they are).
  return finish_answer(std::move(reply), std::move(now.rest));
}

class RequestHandler final : public net::http1::Handler {
 public:
  RequestHandler(std::shared_ptr<const Ingress> ingress, bool tls)
      : ingress_(std::move(ingress)), tls_(tls) {}

  asio::awaitable<void> serve(net::http1::Exchange& exchange) override {
    std::optional<asio::awaitable<void>> rest = start(exchange);
    if (rest) co_await std::move(*rest);
  }

  // An answer decided at once is written here, and awaited only when the
  // socket did not take it whole: most need no coroutine frame at all.
  std::optional<asio::awaitable<void>> start(net::http1::Exchange& exchange) override {
    // Taken, not copied: the forwarded request is made from it.
    RequestHead head = exchange.take_head();
    Ingress::Started started =
        ingress_->start_http(std::move(head), Ingress::PeerName(exchange.peer()), tls_, &exchange);
    if (Reply* reply = std::get_if<Reply>(&started)) {
      return write_answer(exchange, std::move(*reply));
    }
    return answer_when_ready(exchange, std::move(std::get<asio::awaitable<Reply>>(started)));
  }

 private:
  static asio::awaitable<void> answer_when_ready(net::http1::Exchange& exchange,
                                                 asio::awaitable<Reply> waiting) {
    Reply reply = co_await std::move(waiting);
    std::optional<asio::awaitable<void>> rest = write_answer(exchange, std::move(reply));
    if (rest) co_await std::move(*rest);
  }

  std::shared_ptr<const Ingress> ingress_;
  bool tls_;
};

class HealthHandler final : public net::http1::Handler {
 public:
  explicit HealthHandler(std::shared_ptr<const Ingress> ingress) : ingress_(std::move(ingress)) {}

  asio::awaitable<void> serve(net::http1::Exchange& exchange) override {
    std::optional<asio::awaitable<void>> rest =
        write_answer(exchange, ingress_->health_response(pipeline::request_path(exchange.head())));
    if (rest) co_await std::move(*rest);
  }

 private:
  std::shared_ptr<const Ingress> ingress_;
};

config::IpAddress ip_of(const tcp::endpoint& peer) {
  auto parsed = config::IpAddress::parse(peer.address().to_string());
  return parsed ? *parsed : config::IpAddress::unspecified_v4();
}

void log_accept_failed(std::string_view label, const boost::system::error_code& ec) {
  QOR_WARN(kLogTarget, "Ingress accept failed", {"listener", std::string(label)},
           {"error", ec.message()});
}

}  // namespace

std::string Ingress::PeerName::take() {
  if (endpoint_) {
    text_ = peer_text(*endpoint_);
    endpoint_.reset();
  }
  return std::move(text_);
}

std::string peer_text(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (!address.is_v4()) return peer_text(address.to_string(), peer.port(), true);
  // Every request names its peer; the address's to_string goes through
  // inet_ntop and a printf for the same four numbers.
  char text[sizeof "255.255.255.255:65535"];
  char* out = text;
  char* const end = text + sizeof text;
  const auto bytes = address.to_v4().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *out++ = '.';
    out = std::to_chars(out, end, static_cast<unsigned>(bytes[i])).ptr;
  }
  *out++ = ':';
  out = std::to_chars(out, end, peer.port()).ptr;
  return std::string(text, out);
}

namespace {

// A connection reset by the send bound: once per connection, at INFO like
// the command watch's own stall reset (a client holds a connection for the
// whole bound for each line).
void log_send_timed_out(std::string_view message, std::string_view label, const tcp::endpoint& peer,
                        std::chrono::milliseconds bound) {
  QOR_INFO(kLogTarget, message, {"listener", std::string(label)}, {"peer", peer_text(peer)},
           {"bound_ms", static_cast<std::uint64_t>(bound.count())});
}

net::http1::ServerEvents http_events(const std::shared_ptr<const Ingress>& ingress, bool is_tls) {
  net::http1::ServerEvents events;
  events.accept_failed = [](const boost::system::error_code& ec) {
    log_accept_failed("ingress-ingress", ec);
  };
  events.admit = [ingress](const tcp::endpoint& peer) {
    if (ingress->peer_allowed(ip_of(peer))) return true;
    pipeline::log_ingress_denied(peer_text(peer));
    return false;
  };
  if (is_tls) {
    events.peer_handshake_failed = [](const tcp::endpoint& peer,
                                      const boost::system::error_code& ec) {
      pipeline::log_tls_handshake_denied(peer_text(peer), ec.message());
    };
    events.closed_before_data = [](const tcp::endpoint& peer, const boost::system::error_code& ec) {
      // A peek that finds the connection closed reports the end of stream:
      // the client simply left before sending anything, which is no event.
      if (ec == boost::asio::error::eof) return;
      pipeline::log_tls_peer_closed(peer_text(peer), ec.message());
    };
  }
  events.connection_failed = [](const tcp::endpoint& peer, const boost::system::error_code& ec) {
    QOR_DEBUG(kLogTarget, "Ingress HTTP connection closed", {"peer", peer_text(peer)},
              {"error", ec.message()});
  };
  events.send_timed_out = [is_tls](const tcp::endpoint& peer, std::chrono::milliseconds bound) {
    log_send_timed_out(
        "Ingress HTTP connection reset: the client took nothing within the send bound",
        is_tls ? "ingress-tls" : "ingress-plain", peer, bound);
  };
  return events;
}

net::http1::ServerEvents health_events() {
  net::http1::ServerEvents events;
  events.accept_failed = [](const boost::system::error_code& ec) {
    log_accept_failed("ingress-health", ec);
  };
  events.connection_failed = [](const tcp::endpoint& peer, const boost::system::error_code& ec) {
    QOR_DEBUG(kLogTarget, "Ingress health connection closed", {"peer", peer_text(peer)},
              {"error", ec.message()});
  };
  events.send_timed_out = [](const tcp::endpoint& peer, std::chrono::milliseconds bound) {
    log_send_timed_out(
        "Ingress health connection reset: the client took nothing within the send bound",
        "ingress-health", peer, bound);
  };
  return events;
}

}  // namespace

std::unique_ptr<net::http1::Server> http_connections(std::shared_ptr<const Ingress> ingress,
                                                     std::shared_ptr<asio::ssl::context> tls,
                                                     net::http1::ServerStrand strand,
                                                     std::chrono::milliseconds drain,
                                                     std::chrono::milliseconds send) {
  const bool is_tls = tls != nullptr;
  auto events = http_events(ingress, is_tls);
  net::http1::ServerLimits limits;
  limits.drain = drain;
  limits.send = send;
  tcp::acceptor unused(strand);
  return std::make_unique<net::http1::Server>(std::move(strand), std::move(unused),
                                              std::make_shared<RequestHandler>(ingress, is_tls),
                                              std::move(tls), limits, std::move(events));
}

std::unique_ptr<net::http1::Server> health_connections(std::shared_ptr<const Ingress> ingress,
                                                       net::http1::ServerStrand strand,
                                                       std::chrono::milliseconds drain,
                                                       std::chrono::milliseconds send) {
  net::http1::ServerLimits limits;
  limits.drain = drain;
  limits.send = send;
  tcp::acceptor unused(strand);
  return std::make_unique<net::http1::Server>(std::move(strand), std::move(unused),
                                              std::make_shared<HealthHandler>(std::move(ingress)),
                                              nullptr, limits, health_events());
}

}  // namespace qor::ingress::server
