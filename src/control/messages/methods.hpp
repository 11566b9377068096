/*
 * Ties each remote method to its message types at compile time, so generic code can take the
 * request and response types from the constant it is given. Method carries the types and the kind
 * in its type and the names as data. QOR_METHOD writes one constant per method. MethodInfo is the
 * same record with the types replaced by descriptor functions, for code that loops over the
 * methods; methods.cpp fills it.
 */
#pragma once
// The 22 methods of the control-plane services of qor.control.v1.
//
// Each method is a typed constant: the request and response message types plus the
// gRPC path, for example
//
//   using namespace qor::control;
//   call(methods::kCoordinatorCreateEnvironment, request);  // CreateEnvironmentRequest
//
// all_methods() lists them type-erased (for tables, tests and schema checks).

#include <array>
#include <string_view>

#include "control/messages/all.hpp"

namespace qor::control {

// gRPC also knows client and two-way streaming; no method here uses them, so they have no value.
enum class MethodKind { Unary, ServerStreaming };

// An aggregate with three text members, so braces fill service, name and path in that order. Kind
// is part of the type, which lets code choose between a unary and a streaming call at compile
// time.
template <class Request, class Response, MethodKind Kind>
struct Method {
  using RequestType = Request;
  using ResponseType = Response;
  // Static, so it takes no place in the braces and can be read from the type alone, as info does
  // in methods.cpp.
  static constexpr MethodKind kind = Kind;
  std::string_view service;
  std::string_view name;
  std::string_view path;  // "/qor.control.v1.<service>/<name>"
};

// Fixes the kind so that the macro below can name a template with just two arguments.
template <class Req, class Resp>
using UnaryMethod = Method<Req, Resp, MethodKind::Unary>;
template <class Req, class Resp>
using StreamMethod = Method<Req, Resp, MethodKind::ServerStreaming>;

namespace methods {
// The compiler joins adjacent literals: "AuthService" and "VerifyApiKey" give
// "/qor.control.v1.AuthService/VerifyApiKey", so the path cannot differ from the names beside it.
// Service and Name must therefore be literals, not variables. inline gives each constant one
// object across all source files that include the header.
#define QOR_METHOD(Var, Kind, Req, Resp, Service, Name) \
  inline constexpr Kind<Req, Resp> Var { Service, Name, "/qor.control.v1." Service "/" Name }

QOR_METHOD(kAuthVerifyApiKey, UnaryMethod, VerifyApiKeyRequest, VerifyApiKeyResponse, "AuthService",
           "VerifyApiKey");
QOR_METHOD(kCoordinatorCreateEnvironment, UnaryMethod, CreateEnvironmentRequest, EnvironmentResult,
           "CoordinatorService", "CreateEnvironment");
QOR_METHOD(kCoordinatorEnsureRunning, UnaryMethod, EnsureRunningRequest, GetEnvironmentResponse,
           "CoordinatorService", "EnsureRunning");
QOR_METHOD(kCoordinatorGetEnvironment, UnaryMethod, GetEnvironmentRequest, GetEnvironmentResponse,
           "CoordinatorService", "GetEnvironment");
// Shares its request type with GetEnvironment but answers with EnvironmentResult, so a request
// type alone does not identify a method.
QOR_METHOD(kCoordinatorRetireDormant, UnaryMethod, GetEnvironmentRequest, EnvironmentResult,
           "CoordinatorService", "RetireDormant");
QOR_METHOD(kCoordinatorGetSchedulingQueue, UnaryMethod, GetSchedulingQueueRequest,
           GetSchedulingQueueResponse, "CoordinatorService", "GetSchedulingQueue");
QOR_METHOD(kCoordinatorSetNodeScheduling, UnaryMethod, SetNodeSchedulingRequest,
           NodeSchedulingState, "CoordinatorService", "SetNodeScheduling");
QOR_METHOD(kCoordinatorWatchNodes, StreamMethod, WatchNodesRequest, NodeDirectory,
           "CoordinatorService", "WatchNodes");
QOR_METHOD(kCredentialCreateTenantKey, UnaryMethod, CreateTenantKeyRequest, CreateTenantKeyResponse,
           "CredentialService", "CreateTenantKey");
QOR_METHOD(kCredentialListTenantKeys, UnaryMethod, ListTenantKeysRequest, ListTenantKeysResponse,
           "CredentialService", "ListTenantKeys");
QOR_METHOD(kCredentialRevokeTenantKey, UnaryMethod, RevokeTenantKeyRequest, RevokeTenantKeyResponse,
           "CredentialService", "RevokeTenantKey");
QOR_METHOD(kEnvironmentDirectoryWatchEnvironments, StreamMethod, WatchEnvironmentsRequest,
           EnvironmentDirectoryFrame, "EnvironmentDirectoryService", "WatchEnvironments");
QOR_METHOD(kNodeCreateLocalEnvironment, UnaryMethod, LocalEnvironmentCreateRequest,
           EnvironmentResult, "NodeService", "CreateLocalEnvironment");
QOR_METHOD(kNodeCreateSnapshot, UnaryMethod, CreateSnapshotRequest, CreateSnapshotResponse,
           "NodeService", "CreateSnapshot");
QOR_METHOD(kNodeDeleteEnvironment, UnaryMethod, DeleteEnvironmentRequest, EnvironmentResult,
           "NodeService", "DeleteEnvironment");
QOR_METHOD(kNodePauseEnvironment, UnaryMethod, PauseEnvironmentRequest, EnvironmentResult,
           "NodeService", "PauseEnvironment");
QOR_METHOD(kNodeReloadEnvironment, UnaryMethod, ReloadEnvironmentRequest, EnvironmentResult,
           "NodeService", "ReloadEnvironment");
QOR_METHOD(kNodeUpdateNetworkPolicy, UnaryMethod, UpdateNetworkPolicyRequest, EnvironmentResult,
           "NodeService", "UpdateNetworkPolicy");
QOR_METHOD(kRouteWatchRoutes, StreamMethod, WatchRoutesRequest, RouteFrame, "RouteService",
           "WatchRoutes");
QOR_METHOD(kSnapshotGetSnapshot, UnaryMethod, GetSnapshotRequest, ReusableSnapshot,
           "SnapshotService", "GetSnapshot");
QOR_METHOD(kSnapshotListSnapshots, UnaryMethod, ListSnapshotsRequest, ListSnapshotsResponse,
           "SnapshotService", "ListSnapshots");
QOR_METHOD(kSnapshotDeleteSnapshot, UnaryMethod, DeleteSnapshotRequest, ReusableSnapshot,
           "SnapshotService", "DeleteSnapshot");

#undef QOR_METHOD
}  // namespace methods

// A method without its types.
struct MethodInfo {
  std::string_view service;
  std::string_view name;
  std::string_view path;
  MethodKind kind;
  // A pointer to a function that returns the descriptor, so a row can be a compile-time constant
  // and the descriptor is fetched only when the function is called.
  const proto::wire::MessageDesc& (*request)();
  const proto::wire::MessageDesc& (*response)();
};

// Rows are grouped by service and not sorted by path, so a lookup by path has to scan.
std::span<const MethodInfo> all_methods();

}  // namespace qor::control
