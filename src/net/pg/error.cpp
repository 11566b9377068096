#include "net/pg/error.hpp"

#include <string_view>

namespace qor::net::pg {

namespace {
std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Configuration:
      return "configuration";
    case Error::Kind::Connect:
      return "connect";
    case Error::Kind::Timeout:
      return "timeout";
    case Error::Kind::Cancelled:
      return "cancelled";
    case Error::Kind::Server:
      return "server";
    case Error::Kind::Connection:
      return "connection";
    case Error::Kind::Result:
      return "result";
    case Error::Kind::Closed:
      return "closed";
  }
  return "unknown";
}
}  // namespace

std::string Error::display() const {
  std::string out(kind_name(kind_));
  if (!sqlstate_.empty()) out += " " + sqlstate_;
  if (!message_.empty()) out += ": " + message_;
  return out;
}

}  // namespace qor::net::pg
