/*
 * Turns routed HTTP requests into lifecycle operations and snapshot service calls, and their
 * results into HTTP responses. A lifecycle request is matched to a table row, given an operation
 * id and handed to the shared Operations executor. Snapshot requests pass through
 * snapshot_endpoint, which unpacks the route, to snapshots, which picks list, read or delete from
 * the method and the presence of a reference. Snapshots are filtered through snapshot_value for
 * the caller. Failures travel as Status values until the response is built.
 */
#include "apiserver/operations/handlers.hpp"

#include <utility>

#include "apiserver/api/envelopes.hpp"
#include "apiserver/clients/rpc.hpp"
#include "apiserver/operations/values.hpp"
#include "control/clients/snapshot_service_client.hpp"

namespace qor::apiserver::operations {

namespace asio = boost::asio;
using control::OperationKind;
using nlohmann::json;

namespace {

struct Endpoint {
  std::string_view operation;  // the path's operation text
  OperationKind kind;
  std::string_view id_name;  // what the operation request id starts with
};

// Every row but delete keys on "x-qor-request-id"; invoke is not a row.
constexpr Endpoint kEndpoints[] = {
    {"", OperationKind::Delete, ""},
    {"pause", OperationKind::Pause, "pause"},
    {"resume", OperationKind::Resume, "resume"},
    {"snapshots", OperationKind::Snapshot, "snapshot"},
    {"network", OperationKind::UpdateNetworkPolicy, "network"},
    {"reload", OperationKind::Reload, "reload"},
};

// The admin flag carried over here is what later lets snapshots skip the ownership read before a
// delete.
control::CallerContext caller_of(const api::Caller& caller) {
  return control::CallerContext{caller.tenant_id, caller.admin};
}

// The request's span and id: every control-plane call of the handler runs
// under that span.
CallContext context_of(const api::RouteRequest& request) {
  // An id already in the route's context wins; the HTTP request's own id only fills an empty one.
  CallContext context = request.context;
  if (context.request_id.empty()) context.request_id = std::string(request.request_id);
  return context;
}

// Runs one lifecycle request from path to response. The request is held by reference across the
// awaits, so it must outlive this coroutine.
asio::awaitable<net::http1::Response> lifecycle(clients::Clients& clients, Operations& operations,
                                                api::RouteRequest& request) {
  const auto& environment_id = request.match.name;
  const auto caller = caller_of(request.caller);
  const auto context = context_of(request);

  if (request.match.operation == "invoke") {
    // The owner is looked up although invoke is unsupported either way: a caller whose lookup
    // fails gets that error, and only one who passes it learns that the operation is
    // unimplemented.
    auto owner = co_await clients.owner(context, environment_id, caller, false);
    if (!owner) {
      co_return api::error_response(std::move(owner.error()), request.request_id, std::nullopt,
                                    environment_id, false);
    }
    co_return api::error_response(
        make_status(StatusCode::Unimplemented, "operation is not supported by this API"),
        request.request_id, std::nullopt, environment_id, false);
  }

  // An empty operation text is a real match, the delete row, so "no match" is told by the null
  // pointer and not by empty text. The texts in the table are distinct, so at most one row
  // matches.
  const Endpoint* endpoint = nullptr;
  for (const auto& row : kEndpoints) {
    if (row.operation == request.match.operation) endpoint = &row;
  }
  if (endpoint == nullptr) {
    // The route table sends nothing else here.
    co_return api::error_response(make_status(StatusCode::NotFound, "route not found"),
                                  request.request_id, std::nullopt, std::nullopt, false);
  }

  std::string operation_id;
  if (endpoint->kind == OperationKind::Delete) {
    // Delete takes no operation id from the client; the HTTP request id stands in, and the
    // operation id header is not checked.
    operation_id = std::string(request.request_id);
  } else {
    // The id is checked against the row's name before anything runs, so a bad id for a pause,
    // checked with "pause", is refused without reaching the executor.
    if (!operations::operation_id(request.operation_request_id, endpoint->id_name)) {
      co_return api::error_response(
          make_status(StatusCode::InvalidArgument, "invalid operation request ID"),
          request.request_id, request.operation_request_id, environment_id, false);
    }
    operation_id = request.operation_request_id;
  }

  // The body is moved out here, so nothing after this call may read request.body.
  auto result = co_await operations.run(context, endpoint->kind, environment_id, operation_id,
                                        caller, std::move(request.body));
  // Starts as success without a value. A null result leaves it that way, which keeps "done,
  // nothing to return" apart from both an error and a JSON body.
  std::expected<std::optional<json>, Status> answer;
  if (!result) {
    answer = std::unexpected(std::move(result.error()));
  } else if (!result->is_null()) {
    answer = std::optional<json>(std::move(*result));
  }
  co_return api::response(std::move(answer), request.request_id, operation_id, environment_id,
                          true);
}

// Serves both the single snapshot and the collection route; the reference stays empty for the
// collection, and snapshots reads that as a list.
asio::awaitable<net::http1::Response> snapshot_endpoint(clients::Clients& clients,
                                                        api::RouteRequest& request) {
  const std::string method(request.exchange.head().method_string());
  std::optional<std::string> reference;
  if (request.match.route == api::Route::Snapshot) reference = request.match.name;
  std::optional<std::string_view> operation_id;
  // The client's operation id is echoed only for a single snapshot and only when one was sent. The
  // view points into the request, which has to stay alive until the response is built.
  if (reference && !request.operation_request_id.empty()) {
    operation_id = request.operation_request_id;
  }
  auto result = co_await snapshots(clients, context_of(request), method, reference, request.query,
                                   caller_of(request.caller));
  std::expected<std::optional<json>, Status> answer;
  if (result) {
    answer = std::optional<json>(std::move(*result));
  } else {
    answer = std::unexpected(std::move(result.error()));
  }
  co_return api::response(std::move(answer), request.request_id, operation_id, std::nullopt,
                          method != "GET");
}

// The snapshot `reference` as the service reads it for `caller`.
asio::awaitable<StatusOr<control::ReusableSnapshot>> read_snapshot(
    clients::Clients& clients, CallContext context, clients::ControlChannel channel,
    const std::string& reference, const control::CallerContext& caller) {
  using control::clients::SnapshotServiceClient;
  control::GetSnapshotRequest message;
  message.snapshot_id = reference;
  message.caller = caller;
  auto pending =
      clients.rpc(std::move(context), "apiserver.get_snapshot", SnapshotServiceClient(channel),
                  &SnapshotServiceClient::get_snapshot,
                  control::clients::Request<control::GetSnapshotRequest>{std::move(message), {}});
  auto reply = co_await std::move(pending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply about another snapshot is treated as corrupt data, so callers can rely on the returned
  // id being the one they asked for.
  if (reply->id != reference) {
    co_return std::unexpected(make_status(StatusCode::DataLoss, "snapshot identity mismatch"));
  }
  co_return std::move(*reply);
}

}  // namespace

// The parameters are taken by value because the coroutine suspends and uses them again afterwards;
// only clients is a reference and must outlive the call.
asio::awaitable<StatusOr<json>> snapshots(clients::Clients& clients, CallContext context,
                                          std::string method, std::optional<std::string> reference,
                                          std::map<std::string, std::string> query,
                                          control::CallerContext caller) {
  using control::clients::SnapshotServiceClient;
  // The channel is obtained before the method is examined, so an unreachable coordinator is
  // reported ahead of a bad page size or an unsupported method.
  auto channel = co_await clients.coordinator();
  if (!channel) co_return std::unexpected(std::move(channel.error()));

  if (method == "GET" && !reference) {
    // The page size is validated before the call, so a bad one costs no list request to the
    // snapshot service.
    auto size = page_size(query);
    if (!size) co_return std::unexpected(std::move(size.error()));
    control::ListSnapshotsRequest message;
    message.caller = caller;
    if (auto it = query.find("name"); it != query.end()) message.name = it->second;
    if (auto it = query.find("pageToken"); it != query.end()) message.page_token = it->second;
    message.page_size = *size;
    auto pending = clients.rpc(
        std::move(context), "apiserver.list_snapshots", SnapshotServiceClient(*channel),
        &SnapshotServiceClient::list_snapshots,
        control::clients::Request<control::ListSnapshotsRequest>{std::move(message), {}});
    auto reply = co_await std::move(pending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    json items = json::array();
    for (const auto& snapshot : reply->snapshots) {
      auto value = snapshot_value(snapshot, caller);
      // One snapshot that cannot be shown to the caller fails the whole list; it is not silently
      // left out.
      if (!value) co_return std::unexpected(std::move(value.error()));
      items.push_back(std::move(*value));
    }
    json out = json::object();
    out["items"] = std::move(items);
    // The service's token goes back unchanged, and the client sends it as "pageToken" to get the
    // next page.
    out["nextPageToken"] = reply->next_page_token;
    co_return out;
  }

  if (method == "GET" && reference) {
    auto snapshot = co_await read_snapshot(clients, context, *channel, *reference, caller);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    auto value = snapshot_value(*snapshot, caller);
    co_return value;
  }

  if (method == "DELETE" && reference) {
    // A tenant may delete only what it may see: the snapshot is read and its
    // owner checked before the service is asked to delete anything.
    if (!caller.administrator) {
      // The context is copied here, not moved, because the delete call below still needs it. An
      // administrator skips this read and goes straight to the delete.
      auto current = co_await read_snapshot(clients, context, *channel, *reference, caller);
      if (!current) co_return std::unexpected(std::move(current.error()));
      auto visible = snapshot_value(*current, caller);
      if (!visible) co_return std::unexpected(std::move(visible.error()));
    }
    control::DeleteSnapshotRequest message;
    message.snapshot_id = *reference;
    message.caller = caller;
    auto pending = clients.rpc(
        std::move(context), "apiserver.delete_snapshot", SnapshotServiceClient(*channel),
        &SnapshotServiceClient::delete_snapshot,
        control::clients::Request<control::DeleteSnapshotRequest>{std::move(message), {}});
    auto reply = co_await std::move(pending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The reply must name the same snapshot and show it deleting or deleted. Since Deleting is
    // accepted, success can be reported before the deletion has finished.
    if (reply->id != *reference || (reply->state != control::SnapshotState::Deleting &&
                                    reply->state != control::SnapshotState::Deleted)) {
      co_return std::unexpected(
          make_status(StatusCode::DataLoss, "snapshot deletion not confirmed"));
    }
    // Only the check matters here: the value is dropped and the client gets an empty object. An
    // error at this point comes after the service has already accepted the deletion.
    auto value = snapshot_value(*reply, caller);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return json::object();
  }

  // Reached by a DELETE without a reference and by methods other than GET and DELETE.
  co_return std::unexpected(make_status(StatusCode::Unimplemented, "unsupported snapshot method"));
}

void add_operation_routes(std::map<api::Route, api::RouteHandler>& handlers,
                          std::shared_ptr<clients::Clients> clients,
                          std::shared_ptr<Operations> operations) {
  // The lambda is not a coroutine itself; it hands out references to objects that its captured
  // pointers keep alive. The stored handler must therefore outlive the awaitables it returns.
  handlers.insert_or_assign(
      api::Route::Lifecycle,
      [clients, operations](api::RouteRequest& request) -> asio::awaitable<net::http1::Response> {
        return lifecycle(*clients, *operations, request);
      });
  auto snapshot_handler =
      [clients](api::RouteRequest& request) -> asio::awaitable<net::http1::Response> {
    return snapshot_endpoint(*clients, request);
  };
  // Both routes share one handler, since snapshot_endpoint tells them apart by the matched route.
  handlers.insert_or_assign(api::Route::Snapshot, snapshot_handler);
  handlers.insert_or_assign(api::Route::Snapshots, snapshot_handler);
}

}  // namespace qor::apiserver::operations
