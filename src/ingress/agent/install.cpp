#include "ingress/agent/install.hpp"

#include "ingress/agent/access.hpp"
#include "ingress/agent/agent_response.hpp"
#include "ingress/agent/management.hpp"
#include "ingress/agent/notice_exchange.hpp"
#include "ingress/agent/probe.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::agent {

namespace asio = boost::asio;
using pipeline::Family;
using pipeline::Reply;
using services::FamilyHandler;
using services::RequestCall;

namespace {

// A malformed managed request: its agent error, without a trace id.
class ManagedErrorHandler final : public FamilyHandler {
 public:
  asio::awaitable<Reply> handle(const services::IngressServices&,
                                RequestCall& call) const override {
    auto parsed = AccessRequest::parse(call.head);
    if (!parsed || *parsed) co_return pipeline::plain(404, "route not found");
    co_return agent_response::error_response(parsed->error(), std::nullopt);
  }
};

class AgentApiHandler final : public FamilyHandler {
 public:
  explicit AgentApiHandler(std::shared_ptr<const AgentApi> api) : api_(std::move(api)) {}
  asio::awaitable<Reply> handle(const services::IngressServices& ingress,
                                RequestCall& call) const override {
    co_return co_await management(*api_, ingress, call.head, call.exchange);
  }

 private:
  std::shared_ptr<const AgentApi> api_;
};

// The gate, then the rewritten request to whatever serves direct paths in
// this ingress; the binding headers go on every answer it can still change.
class ManagedGateHandler final : public FamilyHandler {
 public:
  asio::awaitable<Reply> handle(const services::IngressServices& ingress,
                                RequestCall& call) const override {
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

void install(services::IngressServices& ingress, std::shared_ptr<const AgentApi> api) {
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
