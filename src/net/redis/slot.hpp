#pragma once
// A lazily opened, shared Redis connection: the first caller opens it, callers
// that arrive meanwhile wait for that one opening and then share it, and a
// caller whose command failed drops it so that the next caller reconnects.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/redis/admission.hpp"
#include "net/redis/connection.hpp"
#include "net/redis/types.hpp"
#include "observability/outage.hpp"

namespace qor::net::redis {

class ConnectionSlot {
 public:
  struct Handle {
    // The reconnect count when this connection was stored: pass it back to
    // `invalidate` so a late failure does not drop a newer connection.
    std::uint64_t generation = 0;
    std::shared_ptr<Connection> connection;
  };

  explicit ConnectionSlot(ConnectionInfo info, ConnectionOptions options = {});

  // The stored connection, or a new one opened under the slot's lock (the
  // reconnect counter then grows by one). Waits for the lock and the opening
  // until `deadline`. Errors: Kind::Timeout when the deadline passed first,
  // else the opening's error. Nothing is stored on failure.
  [[nodiscard]] boost::asio::awaitable<Result<Handle>> acquire(
      std::chrono::steady_clock::time_point deadline);

  // Drops the stored connection if it is still the one of `generation`.
  void invalidate(std::uint64_t generation);
  // The same, for a command (a `write` or a read) that failed with `why`:
  // with a log name, the loss of that connection is logged once, with its
  // cause; an error reply of the server is logged as such, a refusal over a
  // connection that worked, once until a command like it succeeds.
  void invalidate(std::uint64_t generation, const RedisError& why, bool write);
  // Drops whatever connection is stored.
  void reset();
  // A command (a `write` or a read) succeeded: after logged failures of the
  // connection, the recovery is logged once (an opening alone proves
  // nothing: a stopped server still accepts); after logged error replies,
  // their end once it was a write, or they were replies to reads (a server
  // out of memory refuses writes and still answers reads).
  void succeeded(bool write);

  const ConnectionInfo& info() const { return info_; }

 private:
  ConnectionInfo info_;
  ConnectionOptions options_;
  Admission open_lock_{1};
  mutable std::mutex mu_;
  std::shared_ptr<Connection> connection_;
  std::uint64_t reconnects_ = 0;
  // With a log name: the server's outages, so that a failure is logged when
  // it starts or its cause changes, not on every call that meets it; those
  // of the connection and the server's refusals apart.
  std::unique_ptr<observability::Outage> outage_;
  std::unique_ptr<observability::Outage> refusals_;
  // Whether a refused command was a write (so a read's success ends nothing).
  std::atomic<bool> refused_write_{false};

  friend class ConnectionSlotPeer;  // tests/net/redis/slot_peer.hpp
};

}  // namespace qor::net::redis
