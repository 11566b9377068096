#pragma once
// What fails in the PostgreSQL client. The message is for diagnostics only:
// callers with fixed error texts drop it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor::net::pg {

class PgError {
 public:
  enum class Kind : std::uint8_t {
    Configuration,  // connection string, settings or trust anchors unusable
    Connect,        // no connection (network, TLS, authentication)
    Timeout,        // a deadline passed: connect, pool wait or statement
    Cancelled,      // the caller's operation was cancelled
    Server,         // the server refused the statement (sqlstate says why)
    Connection,     // the connection failed while in use
    Result,         // the answer is not what the caller reads (rows, columns, types)
    Closed,         // the pool was closed
  };

  PgError(Kind kind, std::string message, std::string sqlstate = {})
      : kind_(kind), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The server's five-character SQLSTATE for Kind::Server, else empty.
  const std::string& sqlstate() const { return sqlstate_; }
  std::string display() const;
  bool operator==(const PgError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  std::string sqlstate_;
};

template <class T>
using Result = std::expected<T, PgError>;

// Why the database cannot serve, in the fixed words the log tells the cases
// apart by: for a failed connection "authentication refused", "peer
// unreachable", "timed out", a TLS cause of net/stream/tls_verify.hpp,
// "database missing", "server not accepting connections" (shutting down,
// starting up) or "connection refused by the server"; for a statement
// "connection lost", "timed out", or a refusal of its SQLSTATE class that
// the operator must mend ("server shutting down", "server out of
// resources", "permission denied", "authentication refused"). Empty for a
// failure that says nothing of the database (a refused statement of another
// class, a reply the caller could not read, a cancellation, a closed pool).
[[nodiscard]] std::string_view outage_cause(const PgError& error);

// Whether a failed statement is the server refusing it for a reason of its
// own (a missing grant, a full disk): an answer over a connection that
// works. Otherwise the connection is lost: no answer came, or the server
// answered that the connection is ending (SQLSTATE class 08, connection
// exception, and 57, operator intervention, such as a shutdown).
[[nodiscard]] bool is_refusal(const PgError& error);

}  // namespace qor::net::pg
