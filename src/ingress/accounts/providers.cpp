#include "ingress/accounts/providers.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/on_strand.hpp"
#include "json/reader.hpp"

namespace qor::ingress::accounts::providers {
namespace {

namespace asio = boost::asio;
using net::http1::Call;
using net::http1::ClientError;

asio::awaitable<std::expected<Answer, ClientError>> send_here(
    std::shared_ptr<net::http1::Client> client, net::http1::Origin origin,
    net::http1::ClientRequest request) {
  using clock = std::chrono::steady_clock;
  const auto begun = clock::now();
  if (!request.chunked() && request.method() != boost::beast::http::verb::get) {
    request.content_length(request.body().size());
  }
  for (int attempt = 0;; ++attempt) {
    auto call = co_await client->start(origin, request.base(), begun + kConnectTimeout);
    if (!call) co_return std::unexpected(call.error());
    call->set_deadline(begun + kRequestTimeout);
    ClientError ec = co_await call->write(request.body());
    if (!ec) ec = co_await call->finish();
    if (!ec) ec = co_await call->read_head();
    if (ec) {
      // A pooled connection that the peer had closed meanwhile.
      if (attempt == 0 && call->reused() && ec != asio::error::timed_out) continue;
      co_return std::unexpected(ec);
    }
    Answer answer;
    answer.status = call->head().result_int();
    auto body = co_await call->read_body(kMaxAnswerBody);
    if (body) {
      answer.body = std::move(*body);
      answer.body_ok = true;
    }
    co_return answer;
  }
}

}  // namespace

Result<std::shared_ptr<net::http1::Client>> make_client() {
  auto client = net::http1::Client::make();
  if (!client) return std::unexpected(Error::Configuration);
  return std::move(*client);
}

asio::awaitable<std::expected<Answer, ClientError>> send(std::shared_ptr<net::http1::Client> client,
                                                         net::http1::Origin origin,
                                                         net::http1::ClientRequest request) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await async::on_strand(
      strand, send_here(std::move(client), std::move(origin), std::move(request)));
}

Result<nlohmann::json> json_response(const Answer& answer) {
  if (!answer.body_ok || answer.body.size() > kMaxAnswerBody) {
    return std::unexpected(Error::Unavailable);
  }
  auto value = json::parse<nlohmann::json>(answer.body);
  if (!value) return std::unexpected(Error::Unavailable);
  return std::move(*value);
}

}  // namespace qor::ingress::accounts::providers
