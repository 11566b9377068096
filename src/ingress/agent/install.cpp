#include "ingress/agent/install.hpp"

#include "ingress/agent/access.hpp"
#include "ingress/agent/agent_response.hpp"
#include "ingress/agent/management.hpp"
#include "ingress/agent/probe.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::agent {

namespace asio = boost::asio;
using pipeline::Family;
using pipeline::Reply;
using server::FamilyHandler;
using server::RequestCall;

namespace {

// A malformed managed request: its agent error, without a trace id.
class ManagedErrorHandler final : public FamilyHandler {
 public:
  asio::awaitable<Reply> handle(const server::Ingress&, RequestCall& call) const override {
    auto parsed = AccessRequest::parse(call.head);
    if (!parsed || *parsed) co_return pipeline::plain(404, "route not found");
    co_return agent_response::error_response(parsed->error(), std::nullopt);
  }
};

class AgentApiHandler final : public FamilyHandler {
 public:
  explicit AgentApiHandler(std::shared_ptr<const AgentApi> api) : api_(std::move(api)) {}
  asio::awaitable<Reply> handle(const server::Ingress& ingress, RequestCall& call) const override {
    co_return co_await management(*api_, ingress, call.head, call.exchange);
  }

 private:
  std::shared_ptr<const AgentApi> api_;
};

// The connection's exchange as the forwarding handler sees it: every answer
// head it writes itself (whole, chunked or an upgrade) gets the binding
// headers too.
class NoticeExchange final : public net::http1::Exchange {
 public:
  NoticeExchange(net::http1::Exchange& inner, const BindingNotice& notice)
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
  asio::awaitable<net::http1::ErrorCode> write_chunk(std::string_view data) override {
    return inner_.write_chunk(data);
  }
  asio::awaitable<net::http1::ErrorCode> finish_chunks() override {
    return inner_.finish_chunks();
  }
  asio::awaitable<std::expected<net::http1::Upgraded, net::http1::ErrorCode>> upgrade(
      net::http1::ResponseHead head) override {
    notice_.apply(head);
    return inner_.upgrade(std::move(head));
  }
  bool shutting_down() const override { return inner_.shutting_down(); }
  std::optional<asio::ip::tcp::endpoint> peer() const override { return inner_.peer(); }

 private:
  net::http1::Exchange& inner_;
  const BindingNotice& notice_;
};

// The gate, then the rewritten request to whatever serves direct paths in
// this ingress; the binding headers go on every answer it can still change.
class ManagedGateHandler final : public FamilyHandler {
 public:
  asio::awaitable<Reply> handle(const server::Ingress& ingress, RequestCall& call) const override {
    auto gate = co_await prepare_managed(ingress, call.head, call.tls);
    if (!gate) co_return std::move(gate.error());
    Reply answer;
    if (const FamilyHandler* direct = ingress.handler(Family::Direct)) {
      std::optional<NoticeExchange> noticed;
      RequestCall forwarded = call;
      if (call.exchange != nullptr) {
        noticed.emplace(*call.exchange, gate->notice);
        forwarded.exchange = &*noticed;
      }
      answer = co_await direct->handle(ingress, forwarded);
    } else {
      answer = forwarding_unavailable();
    }
    if (!answer.answered) gate->notice.apply(answer);
    co_return answer;
  }

 private:
  // What the ingress answers a direct path while no forwarding is installed.
  static Reply forwarding_unavailable() {
    pipeline::StreamError error;
    error.kind = pipeline::StreamError::Kind::Other;
    error.message = "node relay forwarding is not available";
    pipeline::IngressOpenError open;
    open.error = std::move(error);
    return pipeline::error_response(std::move(open));
  }
};

}  // namespace

void install(server::Ingress& ingress, std::shared_ptr<const AgentApi> api) {
  ingress.with_dispatch_probe(std::make_shared<const AgentProbe>(api));
  ingress.with_handler(Family::ManagedError, std::make_shared<const ManagedErrorHandler>());
  if (!api) return;
  ingress.with_handler(Family::AgentApi, std::make_shared<const AgentApiHandler>(api));
  // Direct proxying may have installed its own gate already; it is kept.
  if (ingress.handler(Family::ManagedGate) == nullptr) {
    ingress.with_handler(Family::ManagedGate, std::make_shared<const ManagedGateHandler>());
  }
}

}  // namespace qor::ingress::agent
