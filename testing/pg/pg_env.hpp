#pragma once
// The PostgreSQL cluster of the test run (scripts/test starts one and exports
// QOR_TEST_PG_DSN), scratch databases on it, and a second throw-away cluster
// with TLS on. Tests that need PostgreSQL fail, not skip, when the variable is
// missing. Everything here blocks: it is test set-up, not code under test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/certs/certs.hpp"

namespace qor::testing {

// QOR_TEST_PG_DSN; records a test failure and returns "" when unset.
std::string pg_dsn();

// `dsn` in keyword/value form with `keyword` set to `value`.
std::string pg_with(const std::string& dsn, const std::string& keyword, const std::string& value);

// Runs `sql` (one or more statements) on a new connection; "" on success,
// else the error text.
std::string pg_exec(const std::string& dsn, const std::string& sql);
// The first column of the first row of `sql`'s result ("" without rows);
// records a test failure on an error.
std::string pg_value(const std::string& dsn, const std::string& sql);

// A database of its own on the test cluster, dropped when the value ends.
class ScratchDatabase {
 public:
  ScratchDatabase();
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Keyword/value connection string of the database.
  const std::string& dsn() const { return dsn_; }

 private:
  std::string admin_;
  std::string name_;
  std::string dsn_;
};

// A PostgreSQL cluster on 127.0.0.1 with TLS on, its server certificate and
// key given, stopped and removed when the value ends. Aborts the test
// process when the cluster cannot start.
class TlsCluster {
 public:
  TlsCluster(const IssuedCert& server);
  ~TlsCluster();
  TlsCluster(const TlsCluster&) = delete;
  TlsCluster& operator=(const TlsCluster&) = delete;

  int port() const { return port_; }
  // Keyword/value string for database postgres, user postgres, on `host`
  // (connecting to 127.0.0.1 whatever the name).
  std::string dsn(const std::string& host) const;

 private:
  std::string dir_;
  std::string bin_;
  int port_ = 0;
};

// Runs the coroutine that `body` makes on a fresh io_context with `threads`
// threads until no work is left (the PostgreSQL client keeps no background
// work: an idle pool lets the context end), and returns its result.
template <class T>
T run_to_end(std::function<boost::asio::awaitable<T>(boost::asio::io_context&)> body,
             int threads = 2) {
  boost::asio::io_context ioc(threads);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, body(ioc), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qor::testing
