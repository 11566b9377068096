#pragma once
// Why scheduling found no node for an environment, as the scheduler reported it.

#include <cstdint>
#include <map>
#include <string>

#include "core/resources.hpp"

namespace qor::core::scheduling {

struct SchedulingFailure {
  std::uint64_t snapshot_revision = 0;              // passed on unchanged
  std::uint64_t node_count = 0;                     // nodes the scheduler considered
  std::uint64_t eligible_nodes = 0;                 // nodes that met the placement rules
  Resources requested;                              // what the environment asked for
  Resources max_capacity;                           // largest node capacity seen
  Resources max_available;                          // largest free resources seen
  std::map<std::string, std::uint64_t> rejections;  // nodes rejected, by reason

  bool operator==(const SchedulingFailure&) const = default;
};

}  // namespace qor::core::scheduling
