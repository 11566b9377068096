#pragma once
// A bounded pool of PostgreSQL connections. Connections are opened on demand
// up to a maximum; callers that find none free wait in arrival order, for a
// bounded time. Idle connections are handed out oldest first and reused
// without a test query while still open; a closed one is replaced.
//
// A lease holds one connection. When the lease ends, a connection that is
// idle goes back to the pool; one that still owes an answer or sits inside a
// transaction (its holder failed or was cancelled half-way) is brought back
// to idle on the side (the owed answer read, ROLLBACK sent and its answer
// read) before it serves anyone again, or is thrown away when that fails; a
// broken one is thrown away. Its place in the pool is freed either way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "net/pg/connection.hpp"
#include "net/pg/error.hpp"
#include "net/pg/settings.hpp"
#include "net/pg/statement.hpp"

namespace qor::net::pg {

struct PoolOptions {
  std::size_t max_connections = 16;
  std::chrono::milliseconds acquire_timeout{10'000};  // waiting for a free connection
  std::chrono::milliseconds connect_timeout{10'000};  // opening one (TCP, TLS, authentication)
  // Each statement's own deadline on this side, beyond the server's own
  // statement timeout: past it the connection is thrown away.
  std::chrono::milliseconds statement_timeout{15'000};
};

class Pool;

class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  // One statement with bound parameters, under the pool's statement timeout.
  [[nodiscard]] boost::asio::awaitable<Result<Rows>> query(std::string_view sql,
                                                           const Params& params);
  // Several statements in one round trip (Connection::batch), under the
  // pool's statement timeout.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<Result<Rows>>>> batch(
      std::span<const Statement> statements);
  // Transaction control: "START TRANSACTION", "COMMIT" (a COMMIT that the
  // server answers as a rollback fails with Kind::Server), "ROLLBACK".
  [[nodiscard]] boost::asio::awaitable<Result<void>> begin();
  [[nodiscard]] boost::asio::awaitable<Result<void>> commit();

  // The strand of the leased connection. Several statements run from a
  // coroutine on this strand (async::on_strand) go without a hand-off each.
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const {
    return connection_->strand();
  }

  struct Core;

 private:
  friend class Pool;
  Lease(std::shared_ptr<Core> core, std::unique_ptr<Connection> connection)
      : core_(std::move(core)), connection_(std::move(connection)) {}
  std::shared_ptr<Core> core_;
  std::unique_ptr<Connection> connection_;
};

class Pool {
 public:
  // Opens nothing yet. `keep` is held as long as the pool (the trust file
  // that the settings name, say).
  Pool(boost::asio::any_io_executor executor, Settings settings, PoolOptions options = {},
       std::shared_ptr<const void> keep = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection of its own for the caller: an idle one, a new one while
  // fewer than the maximum exist, or the next one freed. Fails with
  // Kind::Timeout when none comes within the acquire timeout (or when a new
  // one does not open within the connect timeout), Kind::Connect when one
  // cannot be opened, Kind::Cancelled when the caller is cancelled,
  // Kind::Closed after close().
  [[nodiscard]] boost::asio::awaitable<Result<Lease>> acquire();

  // From now on the pool logs the database's outages, as `log_name` (what
  // the database is to the operator, "account database") with `setting`
  // (where it is configured): a failed connection or a lost one, and apart
  // from them a statement refused for a reason the operator must mend, once
  // each with its cause (outage_cause), and their ends (the first statement
  // served, the refused statement run). Without it the pool logs nothing.
  // Called before the pool is shared, at most once.
  void log_outages(std::string_view log_name, std::string_view setting);

  // Drops the idle connections and fails the waiting callers; connections
  // still leased are thrown away when their lease ends.
  void close();
  // close, and cancels the connections being brought back to idle; waits up
  // to `bound` for them to end. The count still running then (0: none).
  [[nodiscard]] boost::asio::awaitable<std::size_t> stop_within(std::chrono::milliseconds bound);

  // Connections that exist or are being opened, and those idle in the pool.
  std::size_t size() const;
  std::size_t idle() const;
  // Callers queued for the next connection freed.
  std::size_t waiting() const;

 private:
  std::shared_ptr<Lease::Core> core_;
};

}  // namespace qor::net::pg
