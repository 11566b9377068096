#include "apiserver/process/api_handlers.hpp"

#include "apiserver/api/capabilities.hpp"
#include "apiserver/api/create_handler.hpp"
#include "apiserver/clients/clients.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "apiserver/process/config.hpp"

namespace qor::apiserver {

std::map<http::Route, http::RouteHandler> make_handlers(const HandlerDeps& deps) {
  (void)deps;
  std::map<http::Route, http::RouteHandler> handlers;
  handlers.emplace(http::Route::Capabilities, http::capabilities_handler());
  http::add_create_routes(handlers, deps.environments);
  return handlers;
}

}  // namespace qor::apiserver
