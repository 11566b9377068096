/*
 * Serves a managed agent request: the gate yields an access or a finished reply, and the access
 * then steers the forwarding. `handle` wraps the client's exchange with the access's notice and
 * hands a second call to `managed_direct`. That opens one stream for an upgrade, or repeats direct
 * attempts while they are retryable and another selection is found.
 */
#include "ingress/to_environment/managed.hpp"

#include <variant>

#include "ingress/agent/access.hpp"
#include "ingress/agent/agent_response.hpp"
#include "ingress/agent/notice_exchange.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/to_environment/direct.hpp"
#include "ingress/to_environment/forward.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::to_environment {

namespace asio = boost::asio;
using pipeline::Reply;
using services::RequestCall;

namespace {

Reply agent_failure(const agent::AgentError& error) {
  return agent::agent_response::error_response(error, std::nullopt);
}

// The variant is taken to hold one of these two errors; a third alternative would make std::get
// throw.
Reply service_failure(const agent::ServiceAccessError& failure) {
  if (const auto* open = std::get_if<pipeline::IngressOpenError>(&failure.error)) {
    return pipeline::error_response(*open);
  }
  return agent_failure(std::get<agent::AgentError>(failure.error));
}

// Refuses spaces, control bytes and DEL: "/a b" fails. The unsigned cast lets bytes from 0x80 up
// pass even where char is signed.
bool origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

asio::awaitable<Reply> managed_direct(const Forwarding& via, RequestCall& call,
                                      agent::ManagedAccess& access) {
  if (call.head.find(boost::beast::http::field::upgrade) != call.head.end()) {
    auto stream = co_await access.connect_service(*via.streams, false);
    if (!stream) co_return service_failure(stream.error());
    // The environment's service is asked for the path the client asked for:
    // the request's own target is the ingress-side "/{env}/{port}/..." form.
    std::optional<std::string> target = managed_upgrade_target(access.retry.uri);
    if (!target) co_return pipeline::response_text(400, "invalid backend URI");
    pipeline::RequestHead forwarded = call.head;
    forwarded.target(*target);
    remove_client_target_headers(forwarded);
    co_return co_await proxy_http(call, std::move(forwarded), std::move(*stream));
  }
  // The loop has no counter: when `reselect` yields false, the last attempt's own reply is
  // returned.
  for (;;) {
    AttemptOutcome outcome = co_await proxy_direct_attempt(via, call, &access.identity);
    if (!outcome.retryable) co_return std::move(outcome.reply);
    auto again = co_await access.reselect();
    if (!again) co_return agent_failure(again.error());
    if (!*again) co_return std::move(outcome.reply);
    auto uri = access.forwarding_uri();
    if (!uri) co_return agent_failure(uri.error());
    call.head.target(*uri);
  }
}

}  // namespace

// Splits at the first '?': "/ws?x=1?y" gives path "/ws" and query "x=1?y", while "/ws?" gives an
// empty query rather than none.
std::optional<std::string> managed_upgrade_target(std::string_view selection_uri) {
  const auto question = selection_uri.find('?');
  std::string_view path = selection_uri.substr(0, question);
  std::optional<std::string_view> query;
  if (question != std::string_view::npos) query = selection_uri.substr(question + 1);
  std::string target = forwarded_target(path, query);
  if (!origin_form(target)) return std::nullopt;
  return target;
}

asio::awaitable<Reply> ManagedProxy::handle(RequestCall& call) const {
  auto gate = co_await agent::prepare_managed(families_, via_.settings->authenticator(), call.head,
                                              call.tls);
  if (!gate) co_return std::move(gate.error());
  // Used in place (a moved copy would be a second slot in the frame, past
  // the size the threads recycle).
  agent::ManagedAccess& access = *gate;
  std::optional<agent::NoticeExchange> noticed;
  if (call.exchange != nullptr) noticed.emplace(*call.exchange, access.notice);
  // `inner` points into `noticed`, which was built from `access`, so both must stay in this frame
  // until the forwarding has ended.
  RequestCall inner{call.head, call.frame, call.decided,
                    call.tls,  call.peer,  noticed ? &*noticed : nullptr,
                    call.span, call.tasks};
  Reply answer = co_await managed_direct(via_, inner, access);
  // An answer already sent through the exchange got its notice there; only a reply still to be
  // written needs it here.
  if (!answer.answered) access.notice.apply(answer);
  co_return answer;
}

}  // namespace qor::ingress::to_environment
