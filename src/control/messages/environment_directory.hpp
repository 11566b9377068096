/*
 * Carries environment changes to watchers: a WatchEnvironmentsRequest opens the stream, and each
 * EnvironmentDirectoryFrame brings upserts and deleted entries together with its epoch and
 * revisions.
 */
#pragma once
// Messages of EnvironmentDirectoryService: the stream of published
// environments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/messages/environment.hpp"
#include "proto/codec.hpp"

namespace qor::control {

// Has the same three fields as GetEnvironmentResponse. record is optional, so test it for each
// upsert.
struct PublishedEnvironment {
  std::optional<EnvironmentRecord> record;
  std::string node_address;
  std::string relay_address;
  bool operator==(const PublishedEnvironment&) const;
};
QOR_PROTO_MESSAGE(PublishedEnvironment);

struct EnvironmentDirectoryFrame {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint64_t base_revision = 0;
  bool reset = false;
  std::vector<PublishedEnvironment> upserts;
  std::vector<std::string> deleted;
  bool operator==(const EnvironmentDirectoryFrame&) const;
};
QOR_PROTO_MESSAGE(EnvironmentDirectoryFrame);

struct WatchEnvironmentsRequest {
  bool operator==(const WatchEnvironmentsRequest&) const;
};
QOR_PROTO_MESSAGE(WatchEnvironmentsRequest);

}  // namespace qor::control
