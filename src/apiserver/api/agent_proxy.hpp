#pragma once
// The agent API proxy: forwards the agent API routes to the agent service on
// behalf of the authenticated caller, streaming both bodies. The caller's
// credentials never leave this process, and the tenant the agent service sees
// ("x-tenant-id") is always the verified one. Includes the HTTP/1.1 server and
// client headers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "apiserver/api/router.hpp"
#include "net/http1/client.hpp"

namespace qor::apiserver::http {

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
  explicit AgentProxy(AgentProxySettings settings);

  // Answers one agent API request. A forwarded answer is streamed to the
  // client through the exchange; the response returned then only carries
  // its status, for the completion event.
  boost::asio::awaitable<net::http1::Response> serve(RouteRequest& request) const;

 private:
  AgentProxySettings settings_;
};

}  // namespace qor::apiserver::http
