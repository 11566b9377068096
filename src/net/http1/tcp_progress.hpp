#pragma once
// What the kernel knows of a client's progress on a TCP connection: the
// bytes it has acknowledged since the connection opened, and the bytes the
// kernel still holds for it (sent and not acknowledged, or not sent yet).
// What tells a client that reads slowly from one that reads nothing, where
// the writes into a large send buffer say too little (the server's send
// bound, the command watch's stall bound).

#include <cstdint>
#include <optional>

namespace qor::net::http1 {

struct TcpProgress {
  // Bytes the peer acknowledged; nullopt where the kernel does not tell.
  std::optional<std::uint64_t> acknowledged;
  // Bytes in the socket's send queue.
  std::uint64_t outstanding = 0;
};

// Nullopt when `fd` is not a TCP socket (or is closed).
std::optional<TcpProgress> tcp_progress(int fd);
// Only the bytes in the socket's send queue (one call of the kernel).
std::optional<std::uint64_t> tcp_outstanding(int fd);

}  // namespace qor::net::http1
