/*
 * Carries route changes to watchers, in frames with the same epoch, revision, reset and deleted
 * fields as EnvironmentDirectoryFrame. Each PublishedRoute is flat, with no nested message to
 * test.
 */
#pragma once
// Messages of RouteService: the data plane's route table stream.

#include <cstdint>
#include <string>
#include <vector>

#include "control/messages/enums.hpp"
#include "proto/codec.hpp"

namespace qor::control {

struct PublishedRoute {
  std::string environment_id;
  std::string tenant_id;
  std::string runtime_id;
  std::string runtime_ip;
  std::string relay_address;
  std::uint64_t generation = 0;
  std::uint64_t environment_revision = 0;
  // Starts at 0, which is None, so an unset mode reads as None and not as unspecified.
  DataPlaneSecurityMode tunnel_security_mode{};
  DataPlaneSecurityMode port_forward_security_mode{};
  // The element type is wider than a port, so it admits values above 65535.
  std::vector<std::uint32_t> forwarded_ports;  // read packed or unpacked, written packed
  bool operator==(const PublishedRoute&) const;
};
QOR_PROTO_MESSAGE(PublishedRoute);

struct RouteFrame {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint64_t base_revision = 0;
  bool reset = false;
  std::vector<PublishedRoute> upserts;
  std::vector<std::string> deleted;
  bool operator==(const RouteFrame&) const;
};
QOR_PROTO_MESSAGE(RouteFrame);

struct WatchRoutesRequest {
  bool operator==(const WatchRoutesRequest&) const;
};
QOR_PROTO_MESSAGE(WatchRoutesRequest);

}  // namespace qor::control
