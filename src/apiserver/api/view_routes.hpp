#pragma once
// The handlers of the read views, the scheduling switches, tenant key
// administration and the agent API proxy, added to the router's handler map.
// Includes the HTTP/1.1 server and client headers.

#include <expected>
#include <map>
#include <memory>
#include <string>

#include "apiserver/api/router.hpp"
#include "apiserver/clients/clients.hpp"
#include "net/http1/client.hpp"

namespace qor::apiserver::api {

struct ViewRoutesSettings {
  std::shared_ptr<clients::Clients> clients;
  // The agent service's base URL (`agent_address`); empty: the agent API
  // answers 503.
  std::string agent_address;
  // The pooled client of the agent proxy; one is made with
  // `agent_client_options` when none is given.
  std::shared_ptr<net::http1::Client> agent_client;
  net::http1::ClientOptions agent_client_options = {};
};

// Adds the handlers of Route::KeyAdministration, Instances, LegacyResources,
// Resources, Capabilities, SchedulingQueue, NodeSchedulingStatus and Agent,
// replacing any already there. Fails, adding nothing, when the agent proxy's
// client cannot be built (the text is the client library's).
[[nodiscard]] std::expected<void, std::string> add_view_routes(
    std::map<Route, RouteHandler>& handlers, ViewRoutesSettings settings);

}  // namespace qor::apiserver::api
