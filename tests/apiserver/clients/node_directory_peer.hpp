#pragma once
// Reads the node directory's round-robin position.

#include <cstddef>

#include "apiserver/clients/node_directory.hpp"

namespace qor::apiserver::clients::directory {

class DirectoryPeer {
 public:
  static std::size_t cursor(const Directory& directory) { return directory.cursor_; }
};

}  // namespace qor::apiserver::clients::directory
