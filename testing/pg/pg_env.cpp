#include "testing/pg/pg_env.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "testing/command/run_command.hpp"
#include "testing/ports/free_port.hpp"

namespace qor::testing {

namespace {

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A keyword/value string literal.
std::string literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

void run_or_abort(const std::string& command) {
  // A child started here keeps none of the test's sockets (run_command).
  if (run_command(command + " >/dev/null 2>&1").exit_code != 0) {
    std::fprintf(stderr, "test cluster command failed: %s\n", command.c_str());
    std::abort();
  }
}

std::string postgres_bin() {
  std::string best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/initdb") && bin > best) best = bin;
  }
  if (best.empty()) {
    std::fprintf(stderr, "no PostgreSQL server binaries under /usr/lib/postgresql\n");
    std::abort();
  }
  return best;
}

std::string as_postgres() { return ::geteuid() == 0 ? "runuser -u postgres -- " : ""; }

}  // namespace

std::string pg_dsn() {
  const char* dsn = std::getenv("QOR_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    ADD_FAILURE() << "QOR_TEST_PG_DSN is not set: run through scripts/test or start PostgreSQL "
                     "with scripts/lib/common.sh (qor_start_postgres)";
    return {};
  }
  return dsn;
}

std::string pg_with(const std::string& dsn, const std::string& keyword, const std::string& value) {
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(dsn.c_str(), &message), &PQconninfoFree);
  if (!options) {
    if (message != nullptr) PQfreemem(message);
    return {};
  }
  std::string out;
  bool replaced = false;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    std::string val;
    if (keyword == o->keyword) {
      val = value;
      replaced = true;
    } else if (o->val != nullptr) {
      val = o->val;
    } else {
      continue;
    }
    out += std::string(o->keyword) + "=" + literal(val) + " ";
  }
  if (!replaced) out += keyword + "=" + literal(value);
  return out;
}

std::string pg_exec(const std::string& dsn, const std::string& sql) {
  ConnPtr conn(PQconnectdb(dsn.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  ResultPtr result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return PQresultErrorMessage(result.get());
  }
  return {};
}

std::string pg_value(const std::string& dsn, const std::string& sql) {
  ConnPtr conn(PQconnectdb(dsn.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(conn.get());
    return {};
  }
  ResultPtr result(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result.get());
    return {};
  }
  if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) return {};
  return PQgetvalue(result.get(), 0, 0);
}

ScratchDatabase::ScratchDatabase() : admin_(pg_dsn()) {
  std::random_device rd;
  name_ = "qor_test_" + std::to_string(rd()) + std::to_string(rd());
  const std::string error = pg_exec(admin_, "CREATE DATABASE " + name_);
  EXPECT_EQ(error, "") << "cannot create the scratch database";
  dsn_ = pg_with(admin_, "dbname", name_);
}

ScratchDatabase::~ScratchDatabase() {
  if (!admin_.empty()) (void)pg_exec(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

TlsCluster::TlsCluster(const IssuedCert& server)
    : bin_(postgres_bin()), port_(free_loopback_port()) {
  char tmpl[] = "/tmp/qor-test-pg-tls.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  const std::string data = dir_ + "/data";
  std::filesystem::copy_file(server.certificate, dir_ + "/server.crt");
  std::filesystem::copy_file(server.private_key, dir_ + "/server.key");
  if (::geteuid() == 0) run_or_abort("chown -R postgres:postgres " + quote(dir_));
  run_or_abort("chmod 700 " + quote(dir_) + " && chmod 600 " + quote(dir_ + "/server.key"));
  run_or_abort(as_postgres() + quote(bin_ + "/initdb") + " --no-sync -D " + quote(data) +
               " -U postgres --auth=trust -E UTF8");
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                              dir_ + " -c fsync=off -c ssl=on -c ssl_cert_file=" + dir_ +
                              "/server.crt -c ssl_key_file=" + dir_ + "/server.key";
  run_or_abort(as_postgres() + quote(bin_ + "/pg_ctl") + " -D " + quote(data) + " -l " +
               quote(dir_ + "/server.log") + " -w -t 60 -o " + quote(options) + " start");
}

TlsCluster::~TlsCluster() {
  (void)run_command(as_postgres() + quote(bin_ + "/pg_ctl") + " -D " + quote(dir_ + "/data") +
                    " -m immediate stop >/dev/null 2>&1");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TlsCluster::dsn(const std::string& host) const {
  return "host=" + literal(host) + " hostaddr=127.0.0.1 port=" + std::to_string(port_) +
         " user=postgres dbname=postgres";
}

}  // namespace qor::testing
