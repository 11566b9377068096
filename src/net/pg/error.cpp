/*
 * Turns a PgError into short words for logs and into one diagnostic line. outage_cause chooses by
 * the error's kind: a failed connection is told apart by searching libpq's message text, a refused
 * statement by its SQLSTATE. is_refusal separates the refusals the server made over a working
 * connection from a lost connection.
 */
#include "net/pg/error.hpp"

#include <string_view>

#include "net/stream/tls_verify.hpp"

namespace qor::net::pg {

namespace {
std::string_view kind_name(PgError::Kind kind) {
  switch (kind) {
    case PgError::Kind::Configuration:
      return "configuration";
    case PgError::Kind::Connect:
      return "connect";
    case PgError::Kind::Timeout:
      return "timeout";
    case PgError::Kind::Cancelled:
      return "cancelled";
    case PgError::Kind::Server:
      return "server";
    case PgError::Kind::Connection:
      return "connection";
    case PgError::Kind::Result:
      return "result";
    case PgError::Kind::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}
}  // namespace

namespace {
bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// libpq's words for a connection that could not be made.
std::string_view connect_cause(std::string_view text) {
  // The order of these tests decides when a message holds several known phrases: the first match
  // wins. "does not exist" alone is ambiguous, so it is paired with the object: a missing role
  // counts as authentication, a missing database is matched further down.
  if (has(text, "password authentication failed") || has(text, "authentication failed") ||
      has(text, "no pg_hba.conf entry") || has(text, "password is required") ||
      (has(text, "role \"") && has(text, "does not exist"))) {
    return "authentication refused";
  }
  if (has(text, "does not match host name")) return stream::tls_cause::kNameMismatch;
  // A TLS cause found in the text wins over the broader network phrases below.
  if (const auto tls = stream::tls_cause_in(text); !tls.empty()) return tls;
  if (has(text, "timeout expired")) return "timed out";
  if (has(text, "the database system is") || has(text, "not accepting connections")) {
    return "server not accepting connections";
  }
  if (has(text, "database \"") && has(text, "does not exist")) return "database missing";
  if (has(text, "Connection refused") || has(text, "could not connect") ||
      has(text, "could not translate host name") || has(text, "No route to host") ||
      has(text, "Network is unreachable") || has(text, "server closed the connection")) {
    return "peer unreachable";
  }
  // Unknown wording still gets a cause, so the pool, which skips empty ones, logs the failure.
  return "connection refused by the server";
}
}  // namespace

std::string_view outage_cause(const PgError& error) {
  switch (error.kind()) {
    case PgError::Kind::Connect:
      return connect_cause(error.message());
    case PgError::Kind::Timeout:
      return "timed out";
    case PgError::Kind::Connection:
      return "connection lost";
    case PgError::Kind::Server: {
      const std::string_view state = error.sqlstate();
      if (state.starts_with("08")) return "connection lost";
      if (state.starts_with("57")) return "server shutting down";
      // The first two characters are the SQLSTATE class: 53100 (disk full) lands here.
      if (state.starts_with("53")) return "server out of resources";
      if (state.starts_with("28")) return "authentication refused";
      // Compared whole, not by class: 42601, a syntax error, shares the 42 but yields an empty
      // cause.
      if (state == "42501") return "permission denied";
      return {};
    }
    case PgError::Kind::Configuration:
    case PgError::Kind::Cancelled:
    case PgError::Kind::Result:
    case PgError::Kind::Closed:
      return {};
  }
  return {};
}

// The kind has to be tested too: a timeout carries no SQLSTATE, and an empty one passes both
// prefix tests.
bool is_refusal(const PgError& error) {
  const std::string_view state = error.sqlstate();
  return error.kind() == PgError::Kind::Server && !state.starts_with("08") &&
         !state.starts_with("57");
}

// Empty parts are left out with their separators: Server with 53100 and "disk full" gives "server
// 53100: disk full".
std::string PgError::display() const {
  std::string out(kind_name(kind_));
  if (!sqlstate_.empty()) out += " " + sqlstate_;
  if (!message_.empty()) out += ": " + message_;
  return out;
}

}  // namespace qor::net::pg
