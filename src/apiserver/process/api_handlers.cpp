/*
 * Builds the route table by letting the API areas add their handlers to one local map. Capability
 * and create routes are requested on every call, operation routes only when an executor was
 * supplied. The map is returned only if the view routes could be added, so a failure leaves the
 * caller with its cause and no partial table.
 */
#include "apiserver/process/api_handlers.hpp"

#include "apiserver/api/capabilities.hpp"
#include "apiserver/api/create_handler.hpp"
#include "apiserver/api/view_routes.hpp"
#include "apiserver/clients/clients.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "apiserver/operations/handlers.hpp"
#include "apiserver/process/config.hpp"

namespace qor::apiserver::process {

std::expected<std::map<api::Route, api::RouteHandler>, std::string> make_handlers(
    const HandlerDeps& deps) {
  std::map<api::Route, api::RouteHandler> handlers;
  handlers.emplace(api::Route::Capabilities, api::capabilities_handler());
  (void)api::add_create_routes(handlers, deps.environments, {}, deps.create_streams);
  if (deps.operations) operations::add_operation_routes(handlers, deps.clients, deps.operations);
  // Instances, node views, scheduling, key administration and the agent proxy.
  auto added = api::add_view_routes(
      handlers, api::ViewRoutesSettings{deps.clients, deps.config.agent_address, nullptr});
  if (!added) return std::unexpected(std::move(added.error()));
  return handlers;
}

}  // namespace qor::apiserver::process
