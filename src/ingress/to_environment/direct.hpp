#pragma once
// Direct proxying: a request addressed to a port of an environment (by path
// or by port-host name) is checked against the route's access rule, the
// environment is woken when it sleeps (within the request's deadline), and
// the request goes to the environment over a stream of the node relay; the
// answer streams back, and an accepted upgrade becomes a byte relay.
//
// Three roads, by the forwarded path and headers:
//   "/healthz", "/metrics"   a passive probe: never wakes the environment
//                            (503 "Environment is paused" when it sleeps);
//   an "upgrade" header      a stream of its own, relayed after a 101;
//   anything else            connection-scoped headers removed both ways, over a
//                            pooled connection to the environment port when a
//                            backend pool is given, else over a stream of its own.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ingress/pipeline/headers.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/settings.hpp"
#include "ingress/services/streams.hpp"

namespace qor::ingress::to_upstream {
class BackendHttpPool;
}  // namespace qor::ingress::to_upstream

namespace qor::ingress::to_environment {

// One attempt. `retryable` marks an answer produced before anything was
// handed to the environment (route resolution, preparation, opening), after
// which a managed request may pick another service. The call's head is not
// changed, unless `keep_head` is false: then the attempt is the request's
// only one, and the head becomes the forwarded request's instead of being
// copied.
struct AttemptOutcome {
  pipeline::Reply reply;
  bool retryable = false;
};

// What forwarding to environments uses of the ingress: its streams, its
// settings (route settings, authenticator, exec daemon access) and, when
// given, the backend pool (null: every request on a stream of its own).
struct Forwarding {
  std::shared_ptr<const services::EnvironmentStreams> streams;
  std::shared_ptr<const services::IngressSettings> settings;
  std::shared_ptr<to_upstream::BackendHttpPool> pool;
};

// `attached` is the caller's identity when an earlier step authenticated it
// already.
boost::asio::awaitable<AttemptOutcome> proxy_direct_attempt(
    const Forwarding& via, services::RequestCall& call,
    const auth::AuthenticatedIdentity* attached = nullptr, bool keep_head = true);

// The handler of the Direct and PortHostDirect families.
class DirectProxy final : public services::FamilyHandler {
 public:
  explicit DirectProxy(Forwarding via) : via_(std::move(via)) {}
  boost::asio::awaitable<pipeline::Reply> handle(services::RequestCall& call) const override;

 private:
  Forwarding via_;
};

// Whether the forwarded path (query excluded) is a probe path.
bool is_probe_path(std::string_view forwarded_target);

// The forwarded target: the environment-side path followed by the query
// without its "token" parameters ("?" only when something is left).
std::string forwarded_target(std::string_view path, std::optional<std::string_view> query);

// The client-sent target headers and credentials, never forwarded.
void remove_client_target_headers(pipeline::Fields& fields);

}  // namespace qor::ingress::to_environment
