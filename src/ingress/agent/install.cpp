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
  asio::awaitable<Reply> handle(RequestCall& call) const override {
    auto parsed = AccessRequest::parse(call.head);
    if (!parsed || *parsed) co_return pipeline::plain(404, "route not found");
    co_return agent_response::error_response(parsed->error(), std::nullopt);
  }
};

class AgentApiHandler final : public FamilyHandler {
 public:
  AgentApiHandler(std::shared_ptr<const AgentApi> api,
                  std::shared_ptr<const services::IngressSettings> settings)
      : api_(std::move(api)), settings_(std::move(settings)) {}
  asio::awaitable<Reply> handle(RequestCall& call) const override {
    co_return co_await management(*api_, settings_->authenticator(), call.head, call.exchange);
  }

 private:
  std::shared_ptr<const AgentApi> api_;
  std::shared_ptr<const services::IngressSettings> settings_;
};

// The gate, then the rewritten request to whatever serves direct paths in
// this ingress (`families`, the table that holds this handler); the binding
// headers go on every answer it can still change.
class ManagedGateHandler final : public FamilyHandler {
 public:
  ManagedGateHandler(const services::FamilyTable& families,
                     std::shared_ptr<const services::IngressSettings> settings)
      : families_(families), settings_(std::move(settings)) {}
  asio::awaitable<Reply> handle(RequestCall& call) const override {
    auto gate =
        co_await prepare_managed(families_, settings_->authenticator(), call.head, call.tls);
    if (!gate) co_return std::move(gate.error());
    Reply answer;
    if (const FamilyHandler* direct = families_.handler(Family::Direct)) {
      std::optional<NoticeExchange> noticed;
      RequestCall forwarded = call;
      if (call.exchange != nullptr) {
        noticed.emplace(*call.exchange, gate->notice);
        forwarded.exchange = &*noticed;
      }
      answer = co_await direct->handle(forwarded);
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

  const services::FamilyTable& families_;
  std::shared_ptr<const services::IngressSettings> settings_;
};

}  // namespace

void install(const services::Setup& setup, std::shared_ptr<const AgentApi> api) {
  services::FamilyTable& families = setup.families;
  families.with_dispatch_probe(std::make_shared<const AgentProbe>(api));
  families.with_handler(Family::ManagedError, std::make_shared<const ManagedErrorHandler>());
  if (!api) return;
  families.with_handler(Family::AgentApi,
                        std::make_shared<const AgentApiHandler>(api, setup.settings));
  // Direct proxying may have installed its own gate already; it is kept.
  if (families.handler(Family::ManagedGate) == nullptr) {
    families.with_handler(Family::ManagedGate,
                          std::make_shared<const ManagedGateHandler>(families, setup.settings));
  }
}

}  // namespace qor::ingress::agent
