#pragma once
// Closes the directory client's idle connections, before the contexts they
// were opened on are destroyed when the directory outlives them.

#include "ingress/files/http_directory.hpp"

namespace qor::ingress::files {

class HttpDirectoryPeer {
 public:
  static void close_idle(const HttpDirectory& directory) { directory.close_idle_connections(); }
};

}  // namespace qor::ingress::files
