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
#include "ingress/services/services.hpp"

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
  services::Reply reply;
  bool retryable = false;
};
// `pool` may be null (every request on a stream of its own); `attached` is
// the caller's identity when an earlier step authenticated it already.
boost::asio::awaitable<AttemptOutcome> proxy_direct_attempt(
    const services::IngressServices& ingress, services::RequestCall& call,
    const std::shared_ptr<to_upstream::BackendHttpPool>& pool,
    const auth::AuthenticatedIdentity* attached = nullptr, bool keep_head = true);

// The handler of the Direct and PortHostDirect families.
class DirectProxy final : public services::FamilyHandler {
 public:
  explicit DirectProxy(std::shared_ptr<to_upstream::BackendHttpPool> pool = nullptr)
      : pool_(std::move(pool)) {}
  boost::asio::awaitable<services::Reply> handle(const services::IngressServices& ingress,
                                                 services::RequestCall& call) const override;

 private:
  std::shared_ptr<to_upstream::BackendHttpPool> pool_;
};

// Whether the forwarded path (query excluded) is a probe path.
bool is_probe_path(std::string_view forwarded_target);

// The forwarded target: the environment-side path followed by the query
// without its "token" parameters ("?" only when something is left).
std::string forwarded_target(std::string_view path, std::optional<std::string_view> query);

// The client-sent target headers and credentials, never forwarded.
void remove_client_target_headers(pipeline::Fields& fields);

}  // namespace qor::ingress::to_environment
