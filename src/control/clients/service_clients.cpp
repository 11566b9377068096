#include <type_traits>

#include "control/clients/auth_service_client.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/credential_service_client.hpp"
#include "control/clients/environment_directory_service_client.hpp"
#include "control/clients/node_service_client.hpp"
#include "control/clients/route_service_client.hpp"
#include "control/clients/snapshot_service_client.hpp"
#include "control/messages/methods.hpp"

namespace qor::control::clients {

using ::qor::proto::encode;

std::string decode_description(const DecodeError& error) {
  constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
  std::string text = error.display();
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

grpc::Channel intercepted(const grpc::Intercepted<grpc::Channel>& pair) {
  if (!pair.caller.principal()) return pair.channel;
  return pair.channel.with_interceptor(
      [caller = pair.caller](grpc::Metadata& metadata,
                             const grpc::MethodIdentity&) -> std::optional<grpc::Status> {
        if (auto r = caller.call(metadata); !r) return std::move(r.error());
        return std::nullopt;
      });
}

namespace {

// The call layer's constants of a method of the schema. The service name is the
// path's first segment ("qor.control.v1.AuthService").
template <class M>
constexpr grpc::Method grpc_method(const M& m) {
  return grpc::Method{
      m.path.substr(1, m.path.find('/', 1) - 1), m.name, m.path,
      M::kind == MethodKind::Unary ? grpc::MethodKind::Unary : grpc::MethodKind::ServerStreaming};
}

template <const auto& M>
using RequestOf = typename std::remove_cvref_t<decltype(M)>::RequestType;
template <const auto& M>
using ReplyOf = typename std::remove_cvref_t<decltype(M)>::ResponseType;

// Both run as coroutines of their own so that the channel copy and the method
// constants live in the call's frame, whatever the caller does with its client.
template <const auto& M>
UnaryResult<ReplyOf<M>> unary(grpc::Channel channel, grpc::CallOptions options,
                              Request<RequestOf<M>> request) {
  static constexpr grpc::Method kMethod = grpc_method(M);
  std::string body = encode(request.message);
  MessageDecoder<ReplyOf<M>> decoder;
  auto reply = co_await grpc::typed_unary_call<ReplyOf<M>>(
      channel, kMethod, std::move(body), std::move(request.metadata), decoder, options);
  co_return reply;
}

template <const auto& M>
StreamResult<ReplyOf<M>> server_stream(grpc::Channel channel, grpc::CallOptions options,
                                       RequestOf<M> message) {
  static constexpr grpc::Method kMethod = grpc_method(M);
  grpc::CallRequest call{encode(message), grpc::Metadata{}};
  auto opened = co_await grpc::server_streaming_call(channel, kMethod, std::move(call), options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  FrameStream<ReplyOf<M>> frames(std::move(opened->stream), MessageDecoder<ReplyOf<M>>{});
  StreamReply<ReplyOf<M>> reply{std::move(opened->metadata), std::move(frames)};
  co_return reply;
}

}  // namespace

UnaryResult<VerifyApiKeyResponse> AuthServiceClient::verify_api_key(
    Request<VerifyApiKeyRequest> request) {
  return unary<methods::kAuthVerifyApiKey>(channel_, options_, std::move(request));
}

UnaryResult<EnvironmentResult> CoordinatorServiceClient::create_environment(
    Request<CreateEnvironmentRequest> request) {
  return unary<methods::kCoordinatorCreateEnvironment>(channel_, options_, std::move(request));
}

UnaryResult<GetEnvironmentResponse> CoordinatorServiceClient::get_environment(
    Request<GetEnvironmentRequest> request) {
  return unary<methods::kCoordinatorGetEnvironment>(channel_, options_, std::move(request));
}

UnaryResult<EnvironmentResult> CoordinatorServiceClient::retire_dormant(
    Request<GetEnvironmentRequest> request) {
  return unary<methods::kCoordinatorRetireDormant>(channel_, options_, std::move(request));
}

UnaryResult<GetEnvironmentResponse> CoordinatorServiceClient::ensure_running(
    Request<EnsureRunningRequest> request) {
  return unary<methods::kCoordinatorEnsureRunning>(channel_, options_, std::move(request));
}

UnaryResult<GetSchedulingQueueResponse> CoordinatorServiceClient::get_scheduling_queue(
    Request<GetSchedulingQueueRequest> request) {
  return unary<methods::kCoordinatorGetSchedulingQueue>(channel_, options_, std::move(request));
}

UnaryResult<NodeSchedulingState> CoordinatorServiceClient::set_node_scheduling(
    Request<SetNodeSchedulingRequest> request) {
  return unary<methods::kCoordinatorSetNodeScheduling>(channel_, options_, std::move(request));
}

StreamResult<NodeDirectory> CoordinatorServiceClient::watch_nodes(WatchNodesRequest message) {
  return server_stream<methods::kCoordinatorWatchNodes>(channel_, options_, std::move(message));
}

UnaryResult<CreateTenantKeyResponse> CredentialServiceClient::create_tenant_key(
    Request<CreateTenantKeyRequest> request) {
  return unary<methods::kCredentialCreateTenantKey>(channel_, options_, std::move(request));
}

UnaryResult<ListTenantKeysResponse> CredentialServiceClient::list_tenant_keys(
    Request<ListTenantKeysRequest> request) {
  return unary<methods::kCredentialListTenantKeys>(channel_, options_, std::move(request));
}

UnaryResult<RevokeTenantKeyResponse> CredentialServiceClient::revoke_tenant_key(
    Request<RevokeTenantKeyRequest> request) {
  return unary<methods::kCredentialRevokeTenantKey>(channel_, options_, std::move(request));
}

StreamResult<EnvironmentDirectoryFrame> EnvironmentDirectoryServiceClient::watch_environments(
    WatchEnvironmentsRequest message) {
  return server_stream<methods::kEnvironmentDirectoryWatchEnvironments>(channel_, options_,
                                                                        std::move(message));
}

UnaryResult<EnvironmentResult> NodeServiceClient::create_local_environment(
    Request<LocalEnvironmentCreateRequest> request) {
  return unary<methods::kNodeCreateLocalEnvironment>(channel_, options_, std::move(request));
}

UnaryResult<CreateSnapshotResponse> NodeServiceClient::create_snapshot(
    Request<CreateSnapshotRequest> request) {
  return unary<methods::kNodeCreateSnapshot>(channel_, options_, std::move(request));
}

UnaryResult<EnvironmentResult> NodeServiceClient::delete_environment(
    Request<DeleteEnvironmentRequest> request) {
  return unary<methods::kNodeDeleteEnvironment>(channel_, options_, std::move(request));
}

UnaryResult<EnvironmentResult> NodeServiceClient::pause_environment(
    Request<PauseEnvironmentRequest> request) {
  return unary<methods::kNodePauseEnvironment>(channel_, options_, std::move(request));
}

UnaryResult<EnvironmentResult> NodeServiceClient::reload_environment(
    Request<ReloadEnvironmentRequest> request) {
  return unary<methods::kNodeReloadEnvironment>(channel_, options_, std::move(request));
}

UnaryResult<EnvironmentResult> NodeServiceClient::update_network_policy(
    Request<UpdateNetworkPolicyRequest> request) {
  return unary<methods::kNodeUpdateNetworkPolicy>(channel_, options_, std::move(request));
}

StreamResult<RouteFrame> RouteServiceClient::watch_routes(WatchRoutesRequest message) {
  return server_stream<methods::kRouteWatchRoutes>(channel_, options_, std::move(message));
}

UnaryResult<ListSnapshotsResponse> SnapshotServiceClient::list_snapshots(
    Request<ListSnapshotsRequest> request) {
  return unary<methods::kSnapshotListSnapshots>(channel_, options_, std::move(request));
}

UnaryResult<ReusableSnapshot> SnapshotServiceClient::get_snapshot(
    Request<GetSnapshotRequest> request) {
  return unary<methods::kSnapshotGetSnapshot>(channel_, options_, std::move(request));
}

UnaryResult<ReusableSnapshot> SnapshotServiceClient::delete_snapshot(
    Request<DeleteSnapshotRequest> request) {
  return unary<methods::kSnapshotDeleteSnapshot>(channel_, options_, std::move(request));
}

}  // namespace qor::control::clients
