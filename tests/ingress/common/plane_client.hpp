#pragma once
// Environment lifecycle calls to the development control plane, made over
// gRPC by the client compiled in plane_client.cpp. The header takes and gives
// plain C++ types only, so the fixtures that create and pause environments do
// not parse the gRPC and protobuf headers in every test executable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::ingress::test_support {

// The plane's environment state numbers (what DevPlane::environments()
// reports); plane_client.cpp checks them against the generated enum.
inline constexpr int kEnvironmentRunning = 3;
inline constexpr int kEnvironmentPaused = 8;

// What CreateEnvironment is asked for.
struct EnvironmentSpec {
  std::string id;
  std::string tenant = "tenant-a";
  std::string image = "busybox";
  // Published ports; with none and no data-plane modes the request carries
  // no execution settings.
  std::vector<std::uint32_t> ports;
  // DataPlaneSecurityMode numbers for the tunnel and port forwards; both 0
  // leave the data-plane settings out.
  int tunnel = 0;
  int port_forward = 0;
};

// One channel to the plane's Coordinator and node services. Each call waits
// at most `deadline`. Not thread-safe.
class PlaneClient {
 public:
  PlaneClient(const std::string& address, std::chrono::seconds deadline);
  ~PlaneClient();
  PlaneClient(const PlaneClient&) = delete;
  PlaneClient& operator=(const PlaneClient&) = delete;

  // CreateEnvironment as the spec's tenant; the record is kept for pause().
  // Empty on success, otherwise the call's status.
  std::string create(const EnvironmentSpec& spec);

  // PauseEnvironment of the environment create() made as `id` (its
  // assignment and tenant), under `operation_id`. Empty on success,
  // otherwise the call's status.
  std::string pause(const std::string& id, const std::string& operation_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::ingress::test_support
