#pragma once
// The management API's lifecycle-operation and snapshot endpoints: the
// handlers of Route::Lifecycle, Route::Snapshot and Route::Snapshots for the
// router's handler map. Includes the HTTP/1.1 server header.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/api/router.hpp"
#include "apiserver/clients/clients.hpp"
#include "apiserver/operations/operations.hpp"

namespace qor::apiserver::operations {

// Adds the handlers of the lifecycle operations (delete, pause, resume,
// snapshot, network, reload, invoke) and of the snapshot collection and
// snapshot paths to `handlers`, replacing any already there. `operations` is
// the executor the environment service was built with, so requests from the
// API and from the activator share one in-flight table.
void add_operation_routes(std::map<api::Route, api::RouteHandler>& handlers,
                          std::shared_ptr<clients::Clients> clients,
                          std::shared_ptr<Operations> operations);

// The snapshot endpoints' work: list (GET without a reference), read (GET
// with one) or delete (DELETE with one) through the snapshot service, every
// snapshot seen through snapshot_value for `caller`. A delete reads the
// snapshot first and deletes only one the caller may see.
boost::asio::awaitable<StatusOr<nlohmann::json>> snapshots(clients::Clients& clients,
                                                           CallContext context, std::string method,
                                                           std::optional<std::string> reference,
                                                           std::map<std::string, std::string> query,
                                                           control::CallerContext caller);

}  // namespace qor::apiserver::operations
