#pragma once
// One PostgreSQL connection driven without blocking: libpq's asynchronous
// calls on its socket, waited for through Asio. All work on a connection runs
// on its own strand; callers may await it from any executor. A connection
// serves one caller at a time (the pool hands it out to one lease).
//
// A connection belongs to the io_context it was opened on: destroy it before
// that context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/pg/error.hpp"
#include "net/pg/settings.hpp"
#include "net/pg/statement.hpp"

namespace qor::net::pg {

using Clock = std::chrono::steady_clock;

// One statement of a batch: its text and its bound parameters (none when
// null). The parameters must outlive the batch's await.
struct Statement {
  std::string_view sql;
  const Params* params = nullptr;
};

class Connection {
 public:
  // Opens a connection with `settings` and waits until it is ready for
  // statements, at most until `deadline` (Kind::Timeout); every other failure
  // (network, TLS, authentication) is Kind::Connect.
  [[nodiscard]] static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(
      boost::asio::any_io_executor executor, const Settings& settings, Clock::time_point deadline);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters (one prepare and one execute of
  // an unnamed statement, results in binary form) and returns its rows.
  // A statement that does not finish by `deadline` fails with Kind::Timeout
  // and leaves the connection broken. A caller cancelled while the statement
  // runs gets Kind::Cancelled; the statement's answer is then still owed
  // (see recover()).
  [[nodiscard]] boost::asio::awaitable<Result<Rows>> query(std::string_view sql,
                                                           const Params& params,
                                                           Clock::time_point deadline);
  // A statement without parameters sent as plain text (transaction control:
  // START TRANSACTION, COMMIT, ROLLBACK).
  // Its result carries the command tag (a COMMIT of a failed transaction
  // answers "ROLLBACK").
  [[nodiscard]] boost::asio::awaitable<Result<Rows>> command(std::string_view sql,
                                                             Clock::time_point deadline);

  // Several statements sent together and answered in order: one write and
  // one round trip for all of them (libpq's pipeline mode, extended
  // protocol, results in binary form). Each statement has its own result;
  // once one fails, the server runs none of the later ones (they fail with
  // Kind::Server, "not run: ..."), and a transaction open on the connection
  // is then failed as usual. The outer error is the connection's (deadline,
  // cancellation, broken connection), as for query().
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<Result<Rows>>>> batch(
      std::span<const Statement> statements, Clock::time_point deadline);

  // The strand all work on this connection runs on. A caller already
  // running there (see Lease::strand) calls straight through, without a
  // hand-off per statement.
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const;

  // Idle: open, no answer owed, outside any transaction. Only an idle
  // connection may serve the next caller as it is.
  bool idle() const;
  // Broken: failed or timed out; it can only be thrown away.
  bool broken() const;
  // Brings a connection that is neither idle nor broken back to idle: reads
  // the answer still owed, then ends an open transaction with ROLLBACK and
  // reads its answer, all by `deadline`. True when the connection is idle
  // afterwards.
  [[nodiscard]] boost::asio::awaitable<bool> recover(Clock::time_point deadline);
  // Checks, without waiting, that the server has not closed an idle
  // connection (reads whatever it sent meanwhile). False when it is unusable.
  bool still_open();

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::net::pg
