#include "ingress/accounts/providers.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "async/on_strand.hpp"
#include "json/reader.hpp"

namespace qor::ingress::accounts::providers {
namespace {

namespace asio = boost::asio;
using net::http1::Call;

asio::awaitable<net::stream::StreamResult<Answer>> send_here(
    std::shared_ptr<net::http1::Client> client, net::http1::Origin origin,
    net::http1::ClientRequest request, AnswerBody wanted) {
  using clock = std::chrono::steady_clock;
  const auto begun = clock::now();
  if (!request.chunked() && request.method() != boost::beast::http::verb::get) {
    request.content_length(request.body().size());
  }
  // Sent once: a request is never repeated, not even one that failed on a
  // pooled connection before any answer came (a second key creation is not
  // harmless). The pool sets aside connections the peer has closed.
  auto call = co_await client->start(origin, request.base(), begun + kConnectTimeout);
  if (!call) co_return std::unexpected(call.error());
  call->set_deadline(begun + kRequestTimeout);
  auto sent = co_await call->write(request.body());
  if (sent) sent = co_await call->finish();
  if (sent) sent = co_await call->read_head();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  Answer answer;
  answer.status = call->head().result_int();
  // These answers are judged from the head alone: their body is not
  // waited for (the connection is closed rather than drained).
  if (wanted == AnswerBody::Skip || judged_from_head(answer.status)) co_return answer;
  auto body = co_await call->read_body(kMaxAnswerBody);
  if (body) {
    answer.body = std::move(*body);
    answer.body_ok = true;
  }
  co_return answer;
}

}  // namespace

bool judged_from_head(unsigned status) {
  return status == 401 || status == 429 || (status >= 500 && status <= 599);
}

net::http1::Origin origin_of(const base::WebUrl& url) {
  net::http1::Origin origin;
  origin.tls = url.scheme == "https";
  std::string host = url.host.value_or("");
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  origin.host = std::move(host);
  origin.port = std::to_string(url.port.value_or(origin.tls ? 443 : 80));
  return origin;
}

Result<std::shared_ptr<net::http1::Client>> make_client() {
  auto client = net::http1::Client::make();
  if (!client) return std::unexpected(Error::Configuration);
  return std::move(*client);
}

asio::awaitable<net::stream::StreamResult<Answer>> send(std::shared_ptr<net::http1::Client> client,
                                                        net::http1::Origin origin,
                                                        net::http1::ClientRequest request,
                                                        AnswerBody body) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await async::on_strand(
      strand, send_here(std::move(client), std::move(origin), std::move(request), body));
}

Result<nlohmann::json> json_response(const Answer& answer) {
  if (!answer.body_ok || answer.body.size() > kMaxAnswerBody) {
    return std::unexpected(Error::Unavailable);
  }
  auto value = qor::json::parse<nlohmann::json>(answer.body);
  if (!value) return std::unexpected(Error::Unavailable);
  return std::move(*value);
}

}  // namespace qor::ingress::accounts::providers
