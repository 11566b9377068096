#pragma once
// The create endpoint: one POST becomes one idempotent environment create,
// keyed by the caller's tenant and the request id. The current form answers
// with the operation envelope or, when the client accepts an event stream,
// with server-sent events from "accepted" to "final"; the legacy form drops
// a few old runtime names, never streams, and shortens a success to
// {"instance_id": ...}.
//
// A streamed create runs in a task of its own that drives it to its end even
// when the client has gone: the stream never cancels a create. The routes
// own those tasks: when the route table goes, the creates still streaming
// are cancelled.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/api/router.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "control/convert/status.hpp"

namespace qor::apiserver::api {

struct CreateRouteSettings {
  // Comment lines that keep a quiet stream from being closed by proxies.
  std::chrono::milliseconds heartbeat{10'000};
};

// Adds Route::Create and Route::LegacyCreate to `handlers`. A streamed create
// runs on a strand of its own over the executor its request is served on.
void add_create_routes(std::map<Route, RouteHandler>& handlers,
                       std::shared_ptr<environment::EnvironmentService> service,
                       CreateRouteSettings settings = {});

// The data of the "final" event of a failed create: the error detail (as
// for a write), the HTTP status a plain answer would have had, the message,
// the request id and "timeout" or "failed".
nlohmann::json create_error_event(const control::convert::Status& status,
                                  std::string_view request_id,
                                  std::optional<std::string_view> environment_id);

// A successful create result as the legacy form answers it: {"instance_id":
// the result's "environmentId", or null}. A failure passes unchanged.
environment::CreateAnswer legacy_create_result(environment::CreateAnswer answer);

// One server-sent event: "event: <name>\ndata: <compact JSON>\n\n".
std::string event_chunk(std::string_view name, const nlohmann::json& data);

// The standard description of a status code, as the stream's completion
// event reports it ("OK" is the caller's, for a success).
std::string_view status_code_description(net::grpc::StatusCode code);

}  // namespace qor::apiserver::api
