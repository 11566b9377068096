#pragma once
// Connection settings: a PostgreSQL connection string read by libpq's own
// parser (keyword/value form or URI form), with settings that the program
// overrides. Values may hold a password: they are kept as secrets and never
// formatted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/pg/error.hpp"
#include "transport/secret.hpp"

namespace qor::net::pg {

class Settings {
 public:
  // Fails with Kind::Configuration when libpq's parser rejects the string;
  // the parser's message is kept in the error.
  [[nodiscard]] static Result<Settings> parse(std::string_view conninfo);

  // Replaces the value of `keyword` (or adds it). `keyword` must be one that
  // libpq knows.
  void set(std::string_view keyword, std::string value);
  // The value of `keyword` when the string or set() gave one.
  std::optional<std::string> get(std::string_view keyword) const;

  // Keywords and values in order, for PQconnectStartParams.
  const std::vector<std::pair<std::string, transport::Secret>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, transport::Secret>> entries_;
};

}  // namespace qor::net::pg
