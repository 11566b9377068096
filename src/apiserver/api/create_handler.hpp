#pragma once
// The create endpoint: one POST becomes one idempotent environment create,
// keyed by the caller's tenant and the request id. The current form answers
// with the operation envelope or, when the client accepts an event stream,
// with server-sent events from "accepted" to "final"; the legacy form drops
// a few old runtime names, never streams, and shortens a success to
// {"instance_id": ...}.
//
// A streamed create runs in a task of its own that drives it to its end even
// when the client has gone: the stream never cancels a create. Those tasks
// belong to the routes' CreateStreams, whose owner ends them when it stops;
// when the last route goes, the creates still streaming are cancelled.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/api/router.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "async/task_group.hpp"
#include "control/convert/status.hpp"

namespace qor::apiserver::api {

struct CreateRouteSettings {
  // Comment lines that keep a quiet stream from being closed by proxies.
  std::chrono::milliseconds heartbeat{10'000};
};

// The streamed creates still running, shared by the create routes.
class CreateStreams {
 public:
  // Cancels the creates still streaming (each ends at its next wait, saying
  // nothing more: a cancelled create is no failure) and refuses new ones;
  // waits up to `bound` for them. False when some are still running then.
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);
  // Creates streaming now.
  std::size_t running() const { return tasks_.size(); }
  async::TaskGroup& tasks() { return tasks_; }

 private:
  async::TaskGroup tasks_{"qor_apiserver::http"};
};

// Adds Route::Create and Route::LegacyCreate to `handlers`. A streamed create
// runs on a strand of its own over the executor its request is served on, as
// a task of `streams` (of the routes' own when null), which it returns.
std::shared_ptr<CreateStreams> add_create_routes(
    std::map<Route, RouteHandler>& handlers,
    std::shared_ptr<environment::EnvironmentService> service, CreateRouteSettings settings = {},
    std::shared_ptr<CreateStreams> streams = nullptr);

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
