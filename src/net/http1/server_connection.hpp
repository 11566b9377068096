#pragma once
// A server connection's life: its tasks, each serving requests until the
// connection ends or goes idle, and the wait of an idle connection for its
// next request, which holds no task. Internal to the HTTP/1.1 server.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "net/http1/server.hpp"
#include "net/http1/server_registry.hpp"

namespace qor::net::http1::detail {

// Admits, registers and starts a connection; on the registry's strand.
void spawn_connection(const std::shared_ptr<Server::Registry>& registry,
                      boost::asio::ip::tcp::socket socket, std::uint8_t loop = kNoLoop);

}  // namespace qor::net::http1::detail
