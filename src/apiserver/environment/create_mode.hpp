#pragma once
// Where environment creates that carry no assignment are sent: one setting read
// from the configuration and obeyed by the create dispatch.

#include <cstdint>

namespace qor::apiserver::environment {

enum class CreateMode : std::uint8_t {
  Central,     // "central": to the coordinator
  LocalFirst,  // "local_first": to a node picked from the node directory
};

}  // namespace qor::apiserver::environment
