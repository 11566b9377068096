#pragma once
// A scratch database with the accounts schema applied from the shipped file.

#include <gtest/gtest.h>

#include <string>

#include "testing/certs/certs.hpp"
#include "testing/pg/pg_env.hpp"

namespace qor::ingress::accounts::store {

inline std::string schema_sql() { return testing::TestPki::read(QOR_ACCOUNTS_SCHEMA); }

// Applies the schema file to the database of `dsn`; "" on success.
inline std::string apply_schema(const std::string& dsn) {
  return testing::pg_exec(dsn, "BEGIN;" + schema_sql() + ";COMMIT;");
}

}  // namespace qor::ingress::accounts::store
