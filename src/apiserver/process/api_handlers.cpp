#include "apiserver/process/api_handlers.hpp"

#include "apiserver/api/capabilities.hpp"
#include "apiserver/api/create_handler.hpp"
#include "apiserver/api/view_routes.hpp"
#include "apiserver/clients/clients.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "apiserver/operations/handlers.hpp"
#include "apiserver/process/config.hpp"

namespace qor::apiserver {

std::expected<std::map<http::Route, http::RouteHandler>, std::string> make_handlers(
    const HandlerDeps& deps) {
  std::map<http::Route, http::RouteHandler> handlers;
  handlers.emplace(http::Route::Capabilities, http::capabilities_handler());
  http::add_create_routes(handlers, deps.environments);
  if (deps.operations) operations::add_operation_routes(handlers, deps.clients, deps.operations);
  // Instances, node views, scheduling, key administration and the agent proxy.
  auto added = http::add_view_routes(
      handlers, http::ViewRoutesSettings{deps.clients, deps.config.agent_address, nullptr});
  if (!added) return std::unexpected(std::move(added.error()));
  return handlers;
}

}  // namespace qor::apiserver
