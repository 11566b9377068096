#pragma once
// The handlers of the management API's routes, gathered in one place: each
// area of the API adds its routes here. A route left out answers
// Unimplemented "not implemented yet".

#include <expected>
#include <map>
#include <memory>
#include <string>

#include "apiserver/api/router.hpp"

namespace qor::apiserver::api {
class CreateStreams;
}  // namespace qor::apiserver::api
namespace qor::apiserver::clients {
class Clients;
}  // namespace qor::apiserver::clients
namespace qor::apiserver::environment {
class EnvironmentService;
}  // namespace qor::apiserver::environment
namespace qor::apiserver::operations {
class Operations;
}  // namespace qor::apiserver::operations

namespace qor::apiserver::process {

struct Config;

// What the handlers are built over; all of it lives as long as the process.
struct HandlerDeps {
  const Config& config;
  std::shared_ptr<clients::Clients> clients;
  std::shared_ptr<environment::EnvironmentService> environments;
  // The lifecycle-operation executor the environment service was built with.
  std::shared_ptr<operations::Operations> operations;
  // Where the streamed creates run (the create routes' own when null): the
  // process stops it with the API's other tasks.
  std::shared_ptr<api::CreateStreams> create_streams = nullptr;
};

// Fails when a handler's own parts cannot be built (the agent proxy's HTTP
// client); the text is the cause.
[[nodiscard]] std::expected<std::map<api::Route, api::RouteHandler>, std::string> make_handlers(
    const HandlerDeps& deps);

}  // namespace qor::apiserver::process
