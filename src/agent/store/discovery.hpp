#pragma once
// The Redis registry of activator instances that run as processes of their
// own. Each instance holds a lease (expiry in server milliseconds) in a sorted
// set and its registration record in a hash; one server-side script maintains
// both. This system only lists the live instances.
//
//   "qor:v2:" + namespace + ":activators:leases"   sorted set  id -> expiry ms
//   "qor:v2:" + namespace + ":activators:records"  hash        id -> record JSON

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/discovery.hpp"
#include "agent/store/redis_store.hpp"

namespace qor::agent::store::discovery {

// The registry script. KEYS[1] leases, KEYS[2] records, ARGV[1] the operation:
//   "list"                               -> the live records, in lease order
//   "remove", id, incarnation            -> 1
//   other, id, incarnation, lease ms, record -> 1 written, 0 held by another
//                                           live incarnation, -1 registry full
std::string_view registry_script();

// The registration record of one activator instance.
struct Registration {
  agent::discovery::ActivatorEndpoint endpoint;
  std::string incarnation;  // one run of the instance; not used by this system

  // {"endpoint": {...}, "incarnation": "..."}: both required, a repeated key
  // refused, other keys ignored; or the array [endpoint, incarnation].
  [[nodiscard]] static json::Result<Registration> read(std::string_view text);

  bool operator==(const Registration&) const = default;
};

// Reads every listed text as a registration and checks its endpoint (plain
// http allowed). The first unreadable text fails with Corrupt "invalid
// Activator registration", the first bad endpoint with Corrupt and the
// check's message.
[[nodiscard]] Result<std::vector<Registration>> read_registrations(
    const std::vector<std::string>& texts);

class RedisRegistry {
 public:
  // `RedisRepository::lazy` with a concurrency budget of 1, and its errors.
  [[nodiscard]] static Result<RedisRegistry> make(std::string_view url, std::string_view ns,
                                                  std::chrono::nanoseconds timeout);

  // EVAL script 2 leases records operation.
  std::vector<std::string> command(std::string_view operation) const;

  // The record texts of the live instances, in ascending lease expiry (ties
  // by id). A failure of the command, the script's "missing registry member"
  // included, is the repository's read failure.
  boost::asio::awaitable<Result<std::vector<std::string>>> list() const;
  // list(), then read_registrations().
  boost::asio::awaitable<Result<std::vector<Registration>>> registrations() const;

  const RedisRepository& repository() const { return repository_; }
  const std::string& leases() const { return leases_; }
  const std::string& records() const { return records_; }

 private:
  RedisRegistry(RedisRepository repository, std::string leases, std::string records)
      : repository_(std::move(repository)),
        leases_(std::move(leases)),
        records_(std::move(records)) {}

  RedisRepository repository_;
  std::string leases_;
  std::string records_;
};

}  // namespace qor::agent::store::discovery
