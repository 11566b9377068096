/*
 * Keeps records, index memberships and call counters in maps behind one mutex, so coroutines on
 * several threads can share them. A commit passes the on_commit hook first; if that gives no
 * verdict, checks, puts and deletes run under a single lock. The hook and the delay are read
 * without the lock, so they must be set before concurrent calls start.
 */
#pragma once
// An in-memory Repository with the semantics of the Redis one (checks, puts,
// deletes, index pages), plus hooks a test uses to count reads, slow them
// down, or decide the outcome of commits.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "agent/store/model.hpp"

namespace qor::agent::store::test {

class MemoryRepository final : public Repository {
 public:
  // Runs before a commit is applied: a value decides the outcome instead
  // (nothing is written then).
  std::function<std::optional<Result<bool>>(const Transaction&)> on_commit;
  // Each get waits this long first (to let concurrent callers pile up).
  std::chrono::milliseconds get_delay{0};

  // The counter is raised in a scope of its own because mu_ must not be held across co_await:
  // other callers would block, and the coroutine could resume on another thread. The lookup
  // follows the delay, so it sees writes made meanwhile.
  boost::asio::awaitable<Result<std::optional<Record>>> get(const Key& key) override {
    {
      std::lock_guard lock(mu_);
      ++gets_[key.text];
    }
    if (get_delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, get_delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mu_);
    std::optional<Record> found;
    if (auto it = records_.find(key.text); it != records_.end()) found = it->second;
    co_return found;
  }

  boost::asio::awaitable<Result<bool>> commit(const Transaction& tx) override {
    {
      std::lock_guard lock(mu_);
      // Counts attempts, including those the hook decides or a check refuses.
      ++commits_;
    }
    // Runs with mu_ released, so the hook may itself call store() or stored() without deadlock.
    if (on_commit) {
      if (auto decided = on_commit(tx)) co_return *decided;
    }
    std::lock_guard lock(mu_);
    for (const auto& c : tx.checks()) {
      auto it = records_.find(c.key.text);
      // A check without an expected revision demands absence; otherwise the key must exist with
      // that exact revision. The checks finish before the first put, so a refusal leaves the maps
      // untouched.
      if (!c.expected ? it != records_.end()
                      : (it == records_.end() || it->second.revision != *c.expected)) {
        co_return false;
      }
    }
    for (const auto& p : tx.puts()) {
      records_[p.key.text] = p.record;
      if (p.key.index) indexes_[p.key.index->text].insert(p.key.text);
    }
    for (const auto& d : tx.deletes()) {
      records_.erase(d.text);
      if (d.index) indexes_[d.index->text].erase(d.text);
    }
    co_return true;
  }

  boost::asio::awaitable<Result<std::vector<PageEntry>>> page(const Index& index,
                                                              std::optional<std::string> after,
                                                              std::uint64_t limit) override {
    std::lock_guard lock(mu_);
    std::vector<PageEntry> out;
    // operator[] creates an empty set for an unknown index, which gives an empty page.
    const auto& members = indexes_[index.text];
    auto it = after ? members.upper_bound(*after) : members.begin();
    for (; it != members.end() && out.size() < limit; ++it) {
      // at() throws if an index member has no record, so a key must carry the same index when it
      // is put and when it is deleted.
      out.emplace_back(*it, records_.at(*it));
    }
    co_return out;
  }

  int gets(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = gets_.find(key.text);
    return it == gets_.end() ? 0 : it->second;
  }
  int total_gets() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : gets_) n += v;
    return n;
  }
  int commits() const {
    std::lock_guard lock(mu_);
    return commits_;
  }
  std::optional<Record> stored(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(key.text);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  // Seeds a record past the checks, the hook and the commit counter.
  void store(const Key& key, Record record) {
    std::lock_guard lock(mu_);
    records_[key.text] = std::move(record);
    if (key.index) indexes_[key.index->text].insert(key.text);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Record> records_;
  std::map<std::string, std::set<std::string>> indexes_;
  std::map<std::string, int> gets_;
  int commits_ = 0;
};

}  // namespace qor::agent::store::test
