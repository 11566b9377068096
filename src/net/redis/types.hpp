#pragma once
// Values of the Redis client: where to connect, what comes back, what fails.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/secret.hpp"

namespace qor::net::redis {

// Connection information parsed from a URL. Accepted forms:
//   redis://[user[:password]@]host[:port][/db]     (TCP, port 6379 by default)
//   rediss://...                                   (TLS requested; see `tls`)
//   redis+unix:///path/to/socket[?db=N&user=U&pass=P]
//   unix:///path/to/socket[?db=N&user=U&pass=P]
// User and password are percent-decoded. The password is a secret: it is never
// formatted or logged.
struct ConnectionInfo {
  enum class Transport : std::uint8_t { Tcp, Unix };

  Transport transport = Transport::Tcp;
  std::string host;           // TCP; without brackets for IPv6 literals
  std::uint16_t port = 6379;  // TCP
  std::string path;           // Unix socket path
  std::optional<std::string> username;
  std::optional<transport::Secret> password;
  std::int64_t db = 0;
  bool tls = false;  // "rediss": this client does not speak TLS and fails to connect

  // nullopt-free error: a short reason, which callers usually replace.
  [[nodiscard]] static std::expected<ConnectionInfo, std::string> parse(std::string_view url);

  // "host:port" or the socket path, for log lines; never the credentials.
  std::string address() const;
};

// One RESP reply. Arrays nest; an error reply inside an array (a transaction's
// result, say) stays a value of type Error.
struct Reply {
  enum class Type : std::uint8_t { Nil, Status, Error, String, Integer, Array };

  Type type = Type::Nil;
  std::string str;  // Status, Error, String
  std::int64_t integer = 0;
  std::vector<Reply> elements;

  bool operator==(const Reply&) const = default;

  static Reply string(std::string s) { return Reply{Type::String, std::move(s), 0, {}}; }
  static Reply status(std::string s) { return Reply{Type::Status, std::move(s), 0, {}}; }
};

class RedisError {
 public:
  enum class Kind : std::uint8_t {
    Connect,   // could not connect, authenticate or select the database
    Io,        // the connection failed while in use
    Timeout,   // no reply (or no connection) within the time allowed
    Protocol,  // the server sent something that is not RESP
    Server,    // the server answered with an error reply (message = its text)
    Closed,    // the connection was closed before the reply came
  };

  RedisError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // For diagnostics only; callers with fixed messages do not pass it on.
  std::string display() const;
  bool operator==(const RedisError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, RedisError>;

// The message of a Connect error whose AUTH the server refused.
inline constexpr std::string_view kAuthenticationFailed = "authentication failed";

// Why a call failed, in the words an operator tells the cases apart by:
// "authentication refused" (a wrong or missing password, also an error
// reply that asks for one), "peer unreachable", "timed out", "connection
// lost", "protocol error", "database selection refused", "error reply".
// Fixed texts: nothing the server said and no credential.
std::string_view cause(const RedisError& error);

struct ConnectionOptions {
  std::chrono::milliseconds connect_timeout{1000};  // resolve, connect, AUTH and SELECT
  std::chrono::milliseconds response_timeout{500};  // each command's default
  // What the connection serves, for log lines ("agent state"): static text
  // (a view keeps the options trivially copyable, which coroutines that take
  // them by value rely on). When set, a slot logs each loss of its
  // connection, each failed reconnect and each error reply once per outage,
  // with the address, the setting and the cause, and the recovery after
  // them; when empty the slot logs nothing and its owner reports failures
  // itself.
  std::string_view log_name;
  // The setting that names the server ("embedded.redis_url of
  // QOR_AGENT_CONFIG"), static text, for the same lines.
  std::string_view setting;
};

}  // namespace qor::net::redis
