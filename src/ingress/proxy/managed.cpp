/*
 * Serves managed agent requests: an access gate runs first, then the request is proxied to the
 * environment it chose, with the gate's binding headers added to the answer. Those headers have
 * two ways out. A Reply that is returned gets them at the end of ManagedProxy::handle, while a
 * head sent through respond, start_chunks or upgrade gets them from a wrapper around the client's
 * exchange. Requests with an Upgrade header get one attempt on a stream of their own; others go
 * through a loop that may reselect and try again.
 */
#include "ingress/proxy/managed.hpp"

#include <variant>

#include "ingress/agent/access.hpp"
#include "ingress/agent/agent_response.hpp"
#include "ingress/forward/backend_pool.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/proxy/direct.hpp"
#include "ingress/proxy/forward.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::proxy {

namespace asio = boost::asio;
using pipeline::Reply;
using server::Ingress;
using server::RequestCall;

namespace {

// The client's exchange with the binding headers added to whatever answer
// head goes out on it.
class NoticeExchange final : public net::http1::Exchange {
 public:
  // Both arguments are kept by reference and must outlive this object. The notice is read when a
  // head goes out, not here.
  NoticeExchange(net::http1::Exchange& inner, const agent::BindingNotice& notice)
      : inner_(inner), notice_(notice) {}

  const net::http1::RequestHead& head() const override { return inner_.head(); }
  void set_body_limit(std::uint64_t bytes) override { inner_.set_body_limit(bytes); }
  void set_body_deadline(std::chrono::steady_clock::time_point at) override {
    inner_.set_body_deadline(at);
  }
  asio::awaitable<std::expected<std::size_t, net::http1::ErrorCode>> read_some(
      std::span<char> out) override {
    return inner_.read_some(out);
  }
  bool body_done() const override { return inner_.body_done(); }
  asio::awaitable<net::http1::ErrorCode> respond(net::http1::Response response) override {
    notice_.apply(response.base());
    return inner_.respond(std::move(response));
  }
  asio::awaitable<net::http1::ErrorCode> start_chunks(net::http1::ResponseHead head) override {
    notice_.apply(head);
    return inner_.start_chunks(std::move(head));
  }
  // Chunks pass unchanged, as the notice already left with the head in start_chunks.
  asio::awaitable<net::http1::ErrorCode> write_chunk(std::string_view data) override {
    return inner_.write_chunk(data);
  }
  asio::awaitable<net::http1::ErrorCode> finish_chunks() override {
    return inner_.finish_chunks();
  }
  asio::awaitable<std::expected<net::http1::Upgraded, net::http1::ErrorCode>> upgrade(
      net::http1::ResponseHead head) override {
    // The notice has to be on this head: after the switch the connection carries raw bytes and no
    // further HTTP head.
    notice_.apply(head);
    return inner_.upgrade(std::move(head));
  }
  bool shutting_down() const override { return inner_.shutting_down(); }
  std::optional<asio::ip::tcp::endpoint> peer() const override { return inner_.peer(); }

 private:
  net::http1::Exchange& inner_;
  const agent::BindingNotice& notice_;
};

Reply agent_failure(const agent::AgentError& error) {
  return agent::agent_response::error_response(error, std::nullopt);
}

// std::get throws for any alternative other than these two, so a new error type needs a branch of
// its own.
Reply service_failure(const agent::ServiceAccessError& failure) {
  if (const auto* open = std::get_if<pipeline::IngressOpenError>(&failure.error)) {
    return pipeline::error_response(*open);
  }
  return agent_failure(std::get<agent::AgentError>(failure.error));
}

// Spaces and control bytes are refused because the target is written into a request line, which
// they would split: "/a b" fails, "/a%20b" passes.
bool origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    // Where char is signed, byte 0xC3 would be -61 and fall under the 0x20 test; unsigned, it
    // passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

asio::awaitable<Reply> managed_direct(const Ingress& ingress, RequestCall& call,
                                      agent::ManagedAccess& access,
                                      const std::shared_ptr<forward::BackendHttpPool>& pool) {
  if (call.head.find(boost::beast::http::field::upgrade) != call.head.end()) {
    auto stream = co_await access.connect_service(ingress, false);
    if (!stream) co_return service_failure(stream.error());
    // The environment's service is asked for the path the client asked for:
    // the request's own target is the ingress-side "/{env}/{port}/..." form.
    std::optional<std::string> target = managed_upgrade_target(access.retry.uri);
    if (!target) co_return pipeline::response_text(400, "invalid backend URI");
    // The rewrite works on a copy, since proxy_http consumes the head it is given.
    pipeline::RequestHead forwarded = call.head;
    forwarded.target(*target);
    remove_client_target_headers(forwarded);
    co_return co_await proxy_http(call, std::move(forwarded), std::move(*stream));
  }
  // Nothing here counts attempts: the loop ends when an outcome is final, or when reselect fails
  // or returns false.
  for (;;) {
    AttemptOutcome outcome = co_await proxy_direct_attempt(ingress, call, pool, &access.identity);
    if (!outcome.retryable) co_return std::move(outcome.reply);
    auto again = co_await access.reselect();
    if (!again) co_return agent_failure(again.error());
    // With nothing else to select, the client gets the last attempt's own reply.
    if (!*again) co_return std::move(outcome.reply);
    auto uri = access.forwarding_uri();
    if (!uri) co_return agent_failure(uri.error());
    call.head.target(*uri);
  }
}

}  // namespace

// Splits at the first '?': "/a?x=1?y" gives path "/a" and query "x=1?y". "/a?" gives an empty
// query, "/a" none at all. The check runs on the rebuilt target.
std::optional<std::string> managed_upgrade_target(std::string_view selection_uri) {
  const auto question = selection_uri.find('?');
  std::string_view path = selection_uri.substr(0, question);
  std::optional<std::string_view> query;
  if (question != std::string_view::npos) query = selection_uri.substr(question + 1);
  std::string target = forwarded_target(path, query);
  if (!origin_form(target)) return std::nullopt;
  return target;
}

asio::awaitable<Reply> ManagedProxy::handle(const Ingress& ingress, RequestCall& call) const {
  auto gate = co_await agent::prepare_managed(ingress, call.head, call.tls);
  if (!gate) co_return std::move(gate.error());
  // Declared before the wrapper, which refers to its notice, so it is destroyed after it.
  agent::ManagedAccess access = std::move(*gate);
  std::optional<NoticeExchange> noticed;
  if (call.exchange != nullptr) noticed.emplace(*call.exchange, access.notice);
  // A missing exchange stays null, so the null check in proxy_http still works.
  RequestCall inner{call.head,  call.frame, call.decided,
                    call.tls,   call.peer,  noticed ? &*noticed : nullptr,
                    call.span};
  Reply answer = co_await managed_direct(ingress, inner, access, pool_);
  // An answered reply has already gone out through the exchange, so only an unsent one is changed
  // here.
  if (!answer.answered) access.notice.apply(answer);
  co_return answer;
}

}  // namespace qor::ingress::proxy
