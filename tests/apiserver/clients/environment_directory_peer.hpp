#pragma once
// Reads whether the environment directory has received a full directory.

#include "apiserver/clients/environment_directory.hpp"

namespace qor::apiserver::clients::environment_directory {

class EnvironmentDirectoryPeer {
 public:
  static bool synchronized(const EnvironmentDirectory& directory) {
    return directory.synchronized_;
  }
};

}  // namespace qor::apiserver::clients::environment_directory
