/*
 * Turns the typed method constants into one list of type-erased rows: info reads each constant's
 * texts and types at compile time, and all_methods returns a view of the finished array.
 */
#include "control/messages/methods.hpp"

namespace qor::control {
namespace {

// M is a reference to a constant, so decltype(M) is a const reference and has to be stripped
// before its member types can be named.
template <const auto& M>
constexpr MethodInfo info() {
  using T = std::remove_cvref_t<decltype(M)>;
  return MethodInfo{M.service,
                    M.name,
                    M.path,
                    T::kind,
                    &proto::descriptor_of<typename T::RequestType>,
                    &proto::descriptor_of<typename T::ResponseType>};
}

using namespace methods;
// Kept by hand: a method added in methods.hpp is not listed until it gets a row here.
constexpr MethodInfo kAll[] = {
    info<kAuthVerifyApiKey>(),
    info<kCoordinatorCreateEnvironment>(),
    info<kCoordinatorEnsureRunning>(),
    info<kCoordinatorGetEnvironment>(),
    info<kCoordinatorRetireDormant>(),
    info<kCoordinatorGetSchedulingQueue>(),
    info<kCoordinatorSetNodeScheduling>(),
    info<kCoordinatorWatchNodes>(),
    info<kCredentialCreateTenantKey>(),
    info<kCredentialListTenantKeys>(),
    info<kCredentialRevokeTenantKey>(),
    info<kEnvironmentDirectoryWatchEnvironments>(),
    info<kNodeCreateLocalEnvironment>(),
    info<kNodeCreateSnapshot>(),
    info<kNodeDeleteEnvironment>(),
    info<kNodePauseEnvironment>(),
    info<kNodeReloadEnvironment>(),
    info<kNodeUpdateNetworkPolicy>(),
    info<kRouteWatchRoutes>(),
    info<kSnapshotGetSnapshot>(),
    info<kSnapshotListSnapshots>(),
    info<kSnapshotDeleteSnapshot>(),
};

}  // namespace

// The array has static storage, so the span stays valid for the whole program.
std::span<const MethodInfo> all_methods() { return kAll; }

}  // namespace qor::control
