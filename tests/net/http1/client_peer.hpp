#pragma once
// Reads the HTTP/1.1 client's pool: idle connections kept (all origins), and
// origins it keeps a group for (those with idle connections, and ones left
// empty until the next sweep).

#include <cstddef>

#include "net/http1/client.hpp"

namespace qor::net::http1 {

class ClientPeer {
 public:
  static std::size_t idle_connections(const Client& client) { return client.idle_count(); }
  static std::size_t origins_kept(const Client& client) { return client.origin_count(); }
};

}  // namespace qor::net::http1
