#pragma once
// The server's shared state: one connection's state, the registry of its
// connections (the handler, limits and events, the sweep of their deadlines,
// the connections' tasks) and the counts of connections each loop holds.
// Internal to the HTTP/1.1 server; server.hpp is its interface.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "async/task_group.hpp"
#include "base/clock.hpp"
#include "net/http1/arrived.hpp"
#include "net/http1/deadline.hpp"
#include "net/http1/server.hpp"
#include "net/http1/stream.hpp"

namespace qor::net::http1 {

namespace detail {

// Now plus `d`, saturating at the clock's end.
inline std::chrono::steady_clock::time_point after(std::chrono::milliseconds d) {
  return base::saturating_after(std::chrono::steady_clock::now(), d);
}

// How much one read of a request's bytes takes at most.
inline constexpr std::size_t kReadStep = 16 * 1024;
static_assert(kReadStep <= kMaxTaken);

// A connection accepted by no loop of its own (see Connection::loop).
inline constexpr std::uint8_t kNoLoop = 255;

// How many connections each loop holds, for a server whose loops accept for
// themselves (see accept_on_loop).
struct LoopLoad {
  explicit LoopLoad(std::size_t loops) : held(loops), accepting(loops) {}

  // At most this many loops accept for themselves (a loop's index is kept
  // in a byte of its connections).
  static constexpr std::size_t kMaxLoops = 255;

  // A loop holding more than half as many connections again as the loops'
  // mean, and a few, accepts no more until others catch up or some of its
  // own end. A new connection goes to a loop with nothing to do, so when
  // connections arrive one after another at a quiet time the first loop
  // would otherwise take every one of them, and all that work would stay on
  // one thread if they later became busy together.
  static constexpr std::size_t kAboveMean = 4;

  // held * n >= 1.5 * total + kAboveMean * n, in integers.
  bool over_share(std::size_t loop) const {
    const std::size_t n = accepting.load(std::memory_order_relaxed);
    return 2 * held[loop].load(std::memory_order_relaxed) * n >=
           3 * total.load(std::memory_order_relaxed) + 2 * kAboveMean * n;
  }
  void joined(std::size_t loop) {
    held[loop].fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
  }
  void left(std::size_t loop) {
    held[loop].fetch_sub(1, std::memory_order_relaxed);
    total.fetch_sub(1, std::memory_order_relaxed);
  }

  std::vector<std::atomic<std::size_t>> held;
  std::atomic<std::size_t> total{0};
  // How many loops accept now (the first ones): the mean is theirs.
  std::atomic<std::size_t> accepting;
};

}  // namespace detail

// One connection's state, touched only on its own strand (but for the
// deadline's instant, which the sweep reads). Its strand is its loop's
// executor, which the registry keeps (see Registry::home), or for a
// connection of no loop `own_strand`.
struct Server::Connection {
  Connection(boost::asio::ip::tcp::socket socket,
             std::optional<boost::asio::ip::tcp::endpoint> peer)
      : stream(std::move(socket)), peer(std::move(peer)) {}

  // Served on no loop: a strand, or a one-thread context's own executor
  // (see async::connection_home). A connection on a loop leaves it empty:
  // an idle client's connection is counted in bytes, and an executor of its
  // own would be the largest of its members.
  std::unique_ptr<boost::asio::any_io_executor> own_strand;
  Stream stream;
  // Watched by the registry's sweep: the connection holds no timer. The
  // small fields after it sit in its tail padding (a connection is held
  // for every idle client, so its size is counted).
  [[no_unique_address]] detail::ConnectionDeadline deadline;
  // The server asked the connection to finish. The flags share one memory
  // location: like all but the deadline's instant, they are touched on the
  // connection's strand only.
  bool shutdown : 1 = false;
  // Waiting for the next request head: the connection closes at once when
  // the server asks it to finish.
  bool idle : 1 = false;
  // The connection ends after an answer while request bytes may still be
  // on their way: they are read and dropped for a while before the close.
  bool linger : 1 = false;
  // The TLS handshake (if any) is done: a task started for the next
  // request goes straight to reading it.
  bool ready : 1 = false;
  // Reset for taking nothing of an answer within the send bound.
  bool send_stalled : 1 = false;
  // Requests answered on this connection with the connection kept, counted
  // up to kBusyRequests (see serve_connection).
  std::uint8_t kept = 0;
  // The loop that accepted it, when the loops accept for themselves
  // (counted in the registry's `load`).
  std::uint8_t loop = detail::kNoLoop;
  // The send bound's checks of a waiting write (see Registry::check_send):
  // how many quarters of the bound it has taken nothing, the write count
  // they are of, and the kernel's count of the client's progress then.
  std::uint8_t quiet_quarters = 0;
  std::uint32_t taken_writes = 0;
  std::uint32_t taken_seen = 0;
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  // Its place in the registry's list, and the sweep's last look at its
  // writes (see Registry::look_at_writes): the registry's, read and changed
  // on the registry's strand only.
  std::uint32_t slot = 0;
  std::uint32_t seen_writes = 0;
  std::uint32_t seen_since = 0;
  // The first bytes of the next request, taken by the wait of an idle
  // connection (see Resume) in a block of their size: a request arrives
  // whole in that one read, and a connection that waits for it holds no
  // buffer meanwhile.
  Arrived first;
};

struct Server::Registry {
  Registry(ServerStrand ex, std::shared_ptr<Handler> handler,
           std::shared_ptr<boost::asio::ssl::context> tls, ServerLimits limits, ServerEvents events)
      : executor(ex),
        handler(std::move(handler)),
        tls(std::move(tls)),
        limits(limits),
        events(std::move(events)),
        sweep_timer(std::move(ex)) {}

  // Every member below is read and changed on `executor` only, but for
  // `live`, which mirrors the number of connections for readers anywhere.
  void add(std::shared_ptr<Server::Connection> conn) {
    conn->slot = static_cast<std::uint32_t>(connections.size());
    connections.push_back(std::move(conn));
    live.store(connections.size(), std::memory_order_release);
  }

  // The last of the list takes the place of the one that ended.
  void finished(const std::shared_ptr<Server::Connection>& conn, std::exception_ptr failure);

  // Where `conn` runs; from any thread (`loop_executors` does not change
  // once the server serves).
  const boost::asio::any_io_executor& home(const Server::Connection& conn) const {
    return conn.loop != detail::kNoLoop ? loop_executors[conn.loop] : *conn.own_strand;
  }

  // On the registry's strand. Every connection task spawned so far is
  // cancelled on its connection's strand, and then the stream closes there.
  // A task that an idle connection's request starts on its loop after this
  // (before the close reaches that loop) sees `aborting` and ends unserved:
  // its spawn either came before the group's cancellation, and is in it, or
  // after the flag was set.
  void abort_all();

  // Every connection's deadline, a few times a second while there are
  // connections; on the registry's strand. A connection whose deadline
  // passed gets its expiry posted to its own strand, where the deadline is
  // looked at again (it may have been armed anew meanwhile).
  static boost::asio::awaitable<void> sweep(std::shared_ptr<Registry> self);

  // On the registry's strand, whenever a connection is registered.
  void start_sweep(const std::shared_ptr<Registry>& self);

  // The send bound, looked at by the sweep (`at`: its look's instant in
  // milliseconds since `origin`, modulo 2^32). A connection whose write has
  // counted nothing (Stream::writes stayed the same odd count) for a
  // quarter of the bound gets a check posted to its own strand, and another
  // at every quarter after (check_send). No timer per write, and a write
  // costs its two counts only.
  void look_at_writes(const std::shared_ptr<Registry>& self,
                      const std::shared_ptr<Server::Connection>& conn, std::uint32_t at) const;
  // On the connection's strand, for its write of count `writes`: a write
  // that ended meanwhile, or a client that took something of what the
  // kernel holds for it since the last check, is progress; four quarters
  // of the bound without either after the first check reset the
  // connection, so a client that takes nothing at all is reset between
  // the bound and a quarter more after its last progress. A client that
  // reads slowly into a send buffer of megabytes is thus not cut while it
  // takes something within the bound, though a write of the server's
  // would wait for it far longer.
  void check_send(Server::Connection& c, std::uint32_t writes) const;
  std::uint32_t since_origin(std::chrono::steady_clock::time_point now) const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count());
  }

  ServerStrand executor;
  const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  std::shared_ptr<Handler> handler;
  std::shared_ptr<boost::asio::ssl::context> tls;
  ServerLimits limits;
  ServerEvents events;
  // In no order: a vector, so that a connection costs the registry one
  // pointer's worth and no node of its own.
  std::vector<std::shared_ptr<Connection>> connections;
  // The loops' executors by index, set before the server serves and not
  // changed after.
  std::vector<boost::asio::any_io_executor> loop_executors;
  // connections.size(), for Server::connections() on any thread.
  std::atomic<std::size_t> live{0};
  // How many connections each loop holds, when the loops accept for
  // themselves.
  std::shared_ptr<detail::LoopLoad> load;
  // Set once by abort_all; read by every connection task as it starts.
  std::atomic<bool> aborting{false};
  bool draining = false;
  bool sweeping = false;
  bool stopped = false;
  boost::asio::steady_timer sweep_timer;
  std::shared_ptr<boost::asio::steady_timer> drained;
  // The sweep and the loops' accepting; the drain joins them.
  async::TaskGroup tasks;
  // The connections' tasks, each on its connection's strand: a connection
  // has one while it reads or answers a request, none while it waits for
  // the next one. abort_all cancels them, the drain joins them.
  async::TaskGroup serving{"qor_net_http1::server"};
};

}  // namespace qor::net::http1
