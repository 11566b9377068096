#include "net/pg/connection.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "async/on_strand.hpp"
#include "async/tokens.hpp"

namespace qor::net::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using qor::async::kTuple;

enum class Wait { Ready, Timeout, Cancelled };

std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void ignore_notice(void*, const char*) {}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), socket(strand), timer(strand) {}

  ~Impl() {
    error_code ignored;
    socket.close(ignored);
    if (conn != nullptr) PQfinish(conn);
  }

  asio::strand<asio::any_io_executor> strand;
  // A duplicate of libpq's socket, so that this side alone decides when the
  // number it waits on is closed: libpq may close its own socket on a failure
  // and the number may then be reused by any other socket of the process.
  asio::posix::stream_descriptor socket;
  asio::steady_timer timer;
  PGconn* conn = nullptr;
  std::uint64_t generation = 0;
  bool timed_out = false;
  bool busy = false;    // a statement's answer is still owed
  bool failed = false;  // unusable: thrown away by its owner

  PgError libpq_error(PgError::Kind kind) const {
    return PgError(kind, trimmed(PQerrorMessage(conn)));
  }

  bool is_idle() const {
    return !failed && !busy && conn != nullptr && PQstatus(conn) == CONNECTION_OK &&
           PQtransactionStatus(conn) == PQTRANS_IDLE;
  }

  // The deadline of the current step: when it passes, the wait in progress
  // ends and every later wait of the step reports Timeout.
  void arm(Clock::time_point deadline) {
    timed_out = false;
    const std::uint64_t g = ++generation;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), g](error_code ec) {
      if (ec || g != self->generation) return;
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void disarm() {
    ++generation;
    timer.cancel();
  }

  bool adopt_socket() {
    error_code ec;
    socket.close(ec);
    const int fd = PQsocket(conn);
    if (fd < 0) return false;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    socket.assign(copy, ec);
    if (ec) {
      ::close(copy);
      return false;
    }
    return true;
  }

  bool ready_now(bool write) {
    pollfd p{socket.native_handle(), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool tls_pending() const {
    auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
    return ssl != nullptr && SSL_has_pending(ssl) != 0;
  }

  // Waits until the socket is ready to read (or write). The reactor reports
  // readiness by edges, and an edge that came before the wait was queued is
  // not repeated: so the wait is queued first and the socket polled after,
  // and a socket already ready ends the wait at once. Bytes that the TLS
  // layer holds already decrypted count as ready. Spurious wake-ups are
  // harmless: every caller asks libpq again.
  asio::awaitable<Wait> wait(bool write) {
    if (timed_out) co_return Wait::Timeout;
    if (!write && tls_pending()) co_return Wait::Ready;
    auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
        [this, write](auto handler) {
          socket.async_wait(write ? asio::posix::descriptor_base::wait_write
                                  : asio::posix::descriptor_base::wait_read,
                            std::move(handler));
          if (ready_now(write)) {
            error_code ignored;
            socket.cancel(ignored);
          }
        },
        kTuple);
    (void)ec;
    if (timed_out) co_return Wait::Timeout;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Wait::Cancelled;
    co_return Wait::Ready;
  }

  asio::awaitable<Result<void>> connect(Settings settings, Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : settings.entries()) {
      keys.push_back(key.c_str());
      values.push_back(value.expose().c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn == nullptr)
      co_return std::unexpected(PgError(PgError::Kind::Connect, "out of memory"));
    // Nothing of the server's notices is printed: the process logs through
    // its own facade, and this client logs nothing.
    PQsetNoticeProcessor(conn, &ignore_notice, nullptr);
    if (PQstatus(conn) == CONNECTION_BAD)
      co_return std::unexpected(libpq_error(PgError::Kind::Connect));
    arm(deadline);
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) {
        disarm();
        co_return std::unexpected(libpq_error(PgError::Kind::Connect));
      }
      // libpq may replace its socket between two polls (another host, another
      // TLS attempt): each wait takes a fresh duplicate.
      if (!adopt_socket()) {
        disarm();
        co_return std::unexpected(PgError(PgError::Kind::Connect, "no socket"));
      }
      const Wait w = co_await wait(status != PGRES_POLLING_READING);
      error_code ignored;
      socket.close(ignored);
      if (w == Wait::Timeout) {
        co_return std::unexpected(PgError(PgError::Kind::Timeout, "connect deadline passed"));
      }
      if (w == Wait::Cancelled) {
        disarm();
        co_return std::unexpected(PgError(PgError::Kind::Cancelled, "cancelled"));
      }
      status = PQconnectPoll(conn);
    }
    disarm();
    if (PQsetnonblocking(conn, 1) != 0 || !adopt_socket()) {
      co_return std::unexpected(libpq_error(PgError::Kind::Connect));
    }
    co_return Result<void>();
  }

  // Sends what libpq holds and reads the answer of the statement in flight:
  // the first result counts, later ones (none for one statement) are read
  // and dropped, until libpq reports the end.
  asio::awaitable<Result<Rows>> finish(Clock::time_point deadline) {
    arm(deadline);
    auto fail = [this](Wait w) {
      disarm();
      if (w == Wait::Cancelled) return PgError(PgError::Kind::Cancelled, "cancelled");
      failed = true;
      return PgError(PgError::Kind::Timeout, "statement deadline passed");
    };
    for (;;) {
      const int flushed = PQflush(conn);
      if (flushed == 0) break;
      if (flushed < 0) {
        failed = true;
        disarm();
        co_return std::unexpected(libpq_error(PgError::Kind::Connection));
      }
      const Wait w = co_await wait(true);
      if (w != Wait::Ready) co_return std::unexpected(fail(w));
      if (PQconsumeInput(conn) == 0) {
        failed = true;
        disarm();
        co_return std::unexpected(libpq_error(PgError::Kind::Connection));
      }
    }
    std::optional<Result<Rows>> first;
    for (;;) {
      while (PQisBusy(conn) != 0) {
        const Wait w = co_await wait(false);
        if (w != Wait::Ready) co_return std::unexpected(fail(w));
        if (PQconsumeInput(conn) == 0) {
          failed = true;
          disarm();
          co_return std::unexpected(libpq_error(PgError::Kind::Connection));
        }
      }
      PGresult* result = PQgetResult(conn);
      if (result == nullptr) break;
      if (first) {
        PQclear(result);
        continue;
      }
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        first.emplace(Rows(result));
      } else {
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        first.emplace(
            std::unexpected(PgError(PgError::Kind::Server, trimmed(PQresultErrorMessage(result)),
                                    state != nullptr ? state : "")));
        PQclear(result);
      }
    }
    busy = false;
    disarm();
    if (PQstatus(conn) != CONNECTION_OK) failed = true;
    if (!first) co_return std::unexpected(PgError(PgError::Kind::Result, "no result"));
    co_return std::move(*first);
  }

  asio::awaitable<Result<Rows>> run(std::string sql, const Params* params,
                                    Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failed || busy || conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
      co_return std::unexpected(PgError(PgError::Kind::Connection, "connection not usable"));
    }
    int sent = 0;
    if (params == nullptr) {
      sent = PQsendQuery(conn, sql.c_str());
    } else {
      const std::size_t n = params->size();
      std::vector<Oid> types(params->types().begin(), params->types().end());
      std::vector<const char*> values(n);
      std::vector<int> lengths(n);
      std::vector<int> formats(n, 1);
      for (std::size_t i = 0; i < n; ++i) {
        values[i] = params->nulls()[i] ? nullptr : params->values()[i].data();
        lengths[i] = static_cast<int>(params->values()[i].size());
      }
      sent = PQsendQueryParams(conn, sql.c_str(), static_cast<int>(n), types.data(), values.data(),
                               lengths.data(), formats.data(), 1);
    }
    if (sent == 0) {
      failed = true;
      co_return std::unexpected(libpq_error(PgError::Kind::Connection));
    }
    busy = true;
    auto done = co_await finish(deadline);
    co_return done;
  }

  asio::awaitable<bool> recover(Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failed || conn == nullptr || PQstatus(conn) != CONNECTION_OK) co_return false;
    if (busy) {
      auto owed = co_await finish(deadline);
      (void)owed;
      if (failed || busy) co_return false;
    }
    const PGTransactionStatusType tx = PQtransactionStatus(conn);
    if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
      if (PQsendQuery(conn, "ROLLBACK") == 0) {
        failed = true;
        co_return false;
      }
      busy = true;
      auto rolled = co_await finish(deadline);
      if (!rolled) co_return false;
    }
    co_return is_idle();
  }
};

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(
    asio::any_io_executor executor, const Settings& settings, Clock::time_point deadline) {
  auto impl = std::make_shared<Impl>(executor);
  auto op = impl->connect(settings, deadline);
  auto opened = co_await async::on_strand(impl->strand, std::move(op));
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() = default;

const asio::strand<asio::any_io_executor>& Connection::strand() const { return impl_->strand; }

namespace {
// True when the calling coroutine runs on `strand` already.
asio::awaitable<bool> running_on(const asio::strand<asio::any_io_executor>& strand) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto* current = executor.target<asio::strand<asio::any_io_executor>>();
  co_return current != nullptr&&* current == strand;
}
}  // namespace

asio::awaitable<Result<Rows>> Connection::query(std::string_view sql, const Params& params,
                                                Clock::time_point deadline) {
  auto op = impl_->run(std::string(sql), &params, deadline);
  if (const bool here = co_await running_on(impl_->strand); here) {
    auto direct = co_await std::move(op);
    co_return direct;
  }
  auto result = co_await async::on_strand(impl_->strand, std::move(op));
  co_return result;
}

asio::awaitable<Result<Rows>> Connection::command(std::string_view sql,
                                                  Clock::time_point deadline) {
  auto op = impl_->run(std::string(sql), nullptr, deadline);
  if (const bool here = co_await running_on(impl_->strand); here) {
    auto direct = co_await std::move(op);
    co_return direct;
  }
  auto result = co_await async::on_strand(impl_->strand, std::move(op));
  co_return result;
}

bool Connection::idle() const { return impl_->is_idle(); }

bool Connection::broken() const {
  return impl_->failed || impl_->conn == nullptr || PQstatus(impl_->conn) != CONNECTION_OK;
}

asio::awaitable<bool> Connection::recover(Clock::time_point deadline) {
  auto op = impl_->recover(deadline);
  const bool ok = co_await async::on_strand(impl_->strand, std::move(op));
  co_return ok;
}

bool Connection::still_open() {
  Impl& impl = *impl_;
  if (!impl.is_idle()) return false;
  // A server that ends a connection sends its reason and closes: read until
  // nothing more is waiting, so that libpq sees the close.
  for (int i = 0; i < 8 && impl.ready_now(false); ++i) {
    if (PQconsumeInput(impl.conn) == 0) {
      impl.failed = true;
      return false;
    }
    while (PGnotify* note = PQnotifies(impl.conn)) PQfreemem(note);
  }
  return impl.is_idle();
}

}  // namespace qor::net::pg
