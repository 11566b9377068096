/*
 * Carries HTTP requests to the account providers and turns the outcome into an Answer, a JSON
 * value or an Error. A request goes through send, which runs the exchange on a strand of its own
 * and reports to the peer's Outage whether the peer was reached. The caller then looks at the
 * status and passes the Answer to json_response if it needs the body. A transport failure is an
 * error of send, whereas an HTTP error status is an ordinary Answer.
 */
#include "ingress/accounts/providers.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "async/on_strand.hpp"
#include "json/reader.hpp"
#include "net/stream/tls_verify.hpp"
#include "observability/log.hpp"
#include "observability/outage.hpp"

namespace qor::ingress::accounts::providers {
namespace {

namespace asio = boost::asio;
using net::http1::Call;

constexpr std::string_view kProvidersLog = "data_plane_gateway::ingress::accounts::providers";

// Performs one exchange. The parameters are taken by value because the coroutine suspends and must
// own what it uses afterwards.
asio::awaitable<net::stream::StreamResult<Answer>> send_here(
    std::shared_ptr<net::http1::Client> client, net::http1::Origin origin,
    net::http1::ClientRequest request, AnswerBody wanted) {
  using clock = std::chrono::steady_clock;
  const auto begun = clock::now();
  // The length must be set before start, which is given the headers; the body is written
  // separately later. A POST with an empty body thus still announces length 0.
  if (!request.chunked() && request.method() != boost::beast::http::verb::get) {
    request.content_length(request.body().size());
  }
  // Sent once: a request is never repeated, not even one that failed on a
  // pooled connection before any answer came (a second key creation is not
  // harmless). The pool sets aside connections the peer has closed.
  auto call = co_await client->start(origin, request.base(), begun + kConnectTimeout);
  if (!call) co_return std::unexpected(call.error());
  // Both limits count from the same instant, so time spent connecting is taken from the time for
  // the whole request.
  call->set_deadline(begun + kRequestTimeout);
  auto sent = co_await call->write(request.body());
  // Each step runs only if the one before it succeeded, so the error returned below is that of the
  // first failure.
  if (sent) sent = co_await call->finish();
  if (sent) sent = co_await call->read_head();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  Answer answer;
  answer.status = call->head().result_int();
  // These answers are judged from the head alone: their body is not
  // waited for (the connection is closed rather than drained).
  if (wanted == AnswerBody::Skip || judged_from_head(answer.status)) co_return answer;
  // A body that fails to arrive or exceeds the limit is no transport error: the status is kept and
  // body_ok stays false, which json_response reports as Unavailable.
  auto body = co_await call->read_body(kMaxAnswerBody);
  if (body) {
    answer.body = std::move(*body);
    answer.body_ok = true;
  }
  co_return answer;
}

}  // namespace

// A status listed here reaches the caller without its body. Before adding one, make sure no caller
// needs to parse the answer for that status.
bool judged_from_head(unsigned status) {
  return status == 401 || status == 429 || (status >= 500 && status <= 599);
}

net::http1::Origin origin_of(const base::WebUrl& url) {
  net::http1::Origin origin;
  origin.tls = url.scheme == "https";
  std::string host = url.host.value_or("");
  // An IPv6 host is written in brackets in a URL but kept without them here: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  origin.host = std::move(host);
  // A URL without a port gets the default of its scheme, 443 for https and 80 otherwise.
  origin.port = std::to_string(url.port.value_or(origin.tls ? 443 : 80));
  return origin;
}

Result<std::shared_ptr<net::http1::Client>> make_client() {
  auto client = net::http1::Client::make();
  if (!client) return std::unexpected(Error::Configuration);
  return std::move(*client);
}

std::string_view transport_cause(const net::stream::StreamError& error) {
  return net::http1::failure_cause(error);
}

std::shared_ptr<observability::Outage> peer_outage(std::string_view service,
                                                   std::string_view setting) {
  return std::make_shared<observability::Outage>(
      kProvidersLog,
      std::initializer_list<observability::log::Field>{{"service", service}, {"setting", setting}});
}

// For callers that judge an answer to be a refusal: send does not report a non-2xx status to the
// outage itself.
void log_refusal(observability::Outage& outage, const net::http1::Origin& origin, unsigned status,
                 std::string_view cause) {
  outage.failed("Account provider refused the request", cause,
                {{"address", origin.authority()}, {"status", status}});
}

asio::awaitable<net::stream::StreamResult<Answer>> send(
    std::shared_ptr<net::http1::Client> client, net::http1::Origin origin,
    net::http1::ClientRequest request, std::shared_ptr<observability::Outage> outage,
    AnswerBody body) {
  // A new strand for each call keeps the handlers of one exchange from running at the same time on
  // a multi-threaded executor, while separate calls can still run in parallel.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Taken now because origin is moved away in the next statement.
  const std::string address = origin.authority();
  auto answer = co_await async::on_strand(
      strand, send_here(std::move(client), std::move(origin), std::move(request), body));
  if (!answer) {
    // The error's own text may hold what the peer sent; only fixed words go out.
    const std::string_view cause = transport_cause(answer.error());
    if (cause == net::stream::tls_cause::kUntrusted) {
      // The outbound clients trust the process's default roots.
      outage->failed("Account provider unreachable", cause,
                     {{"address", address}, {"trust", "SSL_CERT_FILE, SSL_CERT_DIR"}});
    } else {
      outage->failed("Account provider unreachable", cause, {{"address", address}});
    }
  } else if (answer->status >= 200 && answer->status <= 299) {
    // Just a 2xx answer ends an outage. A status such as 401 or 500 shows that the peer is
    // reachable, yet it is recorded neither as a failure nor as a recovery.
    outage->recovered("Account provider answering again", {{"address", address}});
  }
  co_return answer;
}

// A missing body, an oversized one and invalid JSON all become Unavailable. The status is not
// looked at, so callers must check it themselves.
Result<nlohmann::json> json_response(const Answer& answer) {
  if (!answer.body_ok || answer.body.size() > kMaxAnswerBody) {
    return std::unexpected(Error::Unavailable);
  }
  auto value = qor::json::parse<nlohmann::json>(answer.body);
  if (!value) return std::unexpected(Error::Unavailable);
  return std::move(*value);
}

}  // namespace qor::ingress::accounts::providers
