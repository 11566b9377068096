#pragma once
// What fails in the PostgreSQL client. The message is for diagnostics only:
// callers with fixed error texts drop it.

#include <cstdint>
#include <expected>
#include <string>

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

}  // namespace qor::net::pg
