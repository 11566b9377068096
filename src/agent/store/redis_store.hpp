#pragma once
// The record store on a Redis server. One lazily opened, pipelined connection
// shared by every call; each call bounded by a deadline and admitted through a
// first-come, first-served gate; transactions and index pages applied
// atomically by server-side scripts; the key layout guarded by a schema marker.
//
// Keys (P = "qor:v2:" + namespace + ":"):
//   P + key text      string      the stored record JSON
//   P + index text    sorted set  members: P + key text of each binding, score 0
//   P + "schema"      string      "binding-index-v1"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/model.hpp"

namespace qor::net::redis {
class ConnectionSlot;
}  // namespace qor::net::redis

namespace qor::agent::store {

inline constexpr std::string_view kSchemaMarker = "binding-index-v1";

class RedisRepository final : public Repository {
 public:
  // Checks the namespace (1..128 bytes of letters, digits, "_", "-"), a
  // nonzero timeout and a budget of 1..4096 ("invalid namespace, timeout or
  // Redis concurrency budget"), then the URL ("invalid Redis URL", also for a
  // TLS URL, which this client does not speak). Opens nothing. The
  // connection's losses, failed reconnects and error replies are logged
  // under `log_name` (static text: what the records are to the operator)
  // with `setting` (static text: where the URL is configured).
  [[nodiscard]] static Result<RedisRepository> lazy(
      std::string_view url, std::string_view ns, std::chrono::nanoseconds timeout,
      std::size_t budget, std::string_view log_name = "agent state",
      std::string_view setting = "embedded.redis_url of QOR_AGENT_CONFIG");
  // `lazy`, then `check_schema`.
  static boost::asio::awaitable<Result<RedisRepository>> connect_with_budget(
      std::string url, std::string ns, std::chrono::nanoseconds timeout, std::size_t budget);
  // `connect_with_budget` with a budget of 64.
  static boost::asio::awaitable<Result<RedisRepository>> connect(std::string url, std::string ns,
                                                                 std::chrono::nanoseconds timeout);

  // Sets the schema marker when missing and requires it to be ours: Invalid
  // "Agent state schema initialization conflict" otherwise.
  boost::asio::awaitable<Result<void>> check_schema() const;

  // Runs one command under admission and the call deadline (now + timeout)
  // and converts the reply to T: std::optional<std::string> (nil or a
  // string), std::vector<std::string> or std::int64_t. Any failure of the
  // command (error reply, I/O, timeout, a reply of another shape) drops the
  // shared connection unless another call already replaced it, and is
  // reported as OutcomeUnknown when `write` is set, Unavailable otherwise.
  template <class T>
  boost::asio::awaitable<Result<T>> execute(std::vector<std::string> command, bool write) const;
  // The same with a deadline of the caller's choosing (a steady-clock instant).
  template <class T>
  boost::asio::awaitable<Result<T>> execute_until(
      std::vector<std::string> command, bool write,
      std::chrono::steady_clock::time_point deadline) const;

  boost::asio::awaitable<Result<std::optional<Record>>> get(const Key& key) override;
  boost::asio::awaitable<Result<bool>> commit(const Transaction& transaction) override;
  boost::asio::awaitable<Result<std::vector<PageEntry>>> page(const Index& index,
                                                              std::optional<std::string> after,
                                                              std::uint64_t limit) override;

  // "qor:v2:" + namespace + ":".
  const std::string& prefix() const;
  std::chrono::nanoseconds timeout() const;

  struct Shared;

 private:
  explicit RedisRepository(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // The shared connection's slot.
  const net::redis::ConnectionSlot& slot() const;

  std::shared_ptr<Shared> shared_;

  friend class RedisRepositoryPeer;  // tests/agent/store/redis_store_peer.hpp
};

// The server-side commit script, for callers that send it themselves (the
// store benchmark's comparison with a stock client).
std::string_view commit_script();

}  // namespace qor::agent::store
