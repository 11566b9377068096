#include "net/pg/error.hpp"

#include <string_view>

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
  return "unknown";
}
}  // namespace

std::string PgError::display() const {
  std::string out(kind_name(kind_));
  if (!sqlstate_.empty()) out += " " + sqlstate_;
  if (!message_.empty()) out += ": " + message_;
  return out;
}

}  // namespace qor::net::pg
