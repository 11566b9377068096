#pragma once
// The agent API proxy: forwards the agent API routes to the agent service on
// behalf of the authenticated caller, streaming both bodies. The caller's
// credentials never leave this process, and the tenant the agent service sees
// ("x-tenant-id") is always the verified one. Includes the HTTP/1.1 server and
// client headers.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "apiserver/api/router.hpp"
#include "net/http1/client.hpp"

namespace qor::observability {
class Outage;
}  // namespace qor::observability

namespace qor::apiserver::api {

// Removes the headers a "connection" header names (when its first value is
// visible text) and then the hop-by-hop headers themselves.
void strip_hop_headers(boost::beast::http::fields& fields);

// Whether a raw request path may be forwarded: no segment decodes to "." or
// "..", and none holds an encoded "/". The route is matched on the decoded
// path while the raw path goes upstream, so such a segment would address
// something else upstream than what was checked here.
bool agent_target_safe(std::string_view raw_path);

struct AgentProxySettings {
  // The agent service's base URL; empty when the agent API is not configured.
  std::string address;
  // The pooled client the requests go through; one is made when none is given.
  std::shared_ptr<net::http1::Client> client;
};

class AgentProxy {
 public:
  // `settings.client` must be set; `make` builds one when it is not.
  explicit AgentProxy(AgentProxySettings settings);
  // Fails when no client is given and none can be built with `options`.
  static std::expected<std::shared_ptr<const AgentProxy>, std::string> make(
      AgentProxySettings settings, net::http1::ClientOptions options = {});

  // Answers one agent API request. A forwarded answer with a body returns
  // its head and sets `request.stream`, which streams the body afterwards.
  // An agent service that gives no answer (502) is logged once per outage
  // (WARN "Agent service unreachable", with the cause and `agent_address`),
  // and its next answer once (INFO "Agent service answering again").
  boost::asio::awaitable<net::http1::Response> serve(RouteRequest& request) const;

 private:
  static boost::asio::awaitable<bool> stream_body(std::shared_ptr<net::http1::Call> call,
                                                  net::http1::Exchange& exchange);

  AgentProxySettings settings_;
  // The agent service's outages for the log: one WARN when answers stop
  // coming (with the cause), one INFO when they come again.
  std::shared_ptr<observability::Outage> outage_;
};

}  // namespace qor::apiserver::api
