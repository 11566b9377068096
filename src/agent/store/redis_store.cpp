/*
 * Stores agent records in Redis under one namespace prefix and runs their commits and index pages
 * as server-side scripts. Public operations build a command and pass it to execute, which sets one
 * deadline; execute_until then takes an admission permit, gets the cached connection, sends the
 * command and converts the reply. Copies of a repository share the prefix, connection and
 * admission budget through Shared. Failures before sending are Unavailable, while a write that
 * fails after that point is OutcomeUnknown, because the server may have applied it.
 */
#include "agent/store/redis_store.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "base/clock.hpp"
#include "net/redis/admission.hpp"
#include "net/redis/script.hpp"
#include "net/redis/slot.hpp"

namespace qor::agent::store {

namespace asio = boost::asio;
namespace redis = qor::net::redis;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxNamespace = 128;
constexpr std::size_t kMaxBudget = 4096;

constexpr std::string_view kReadFailed = "Redis read failed or timed out";
constexpr std::string_view kWriteUnknown =
    "Redis write outcome unknown; read original identities before retry";

// KEYS[1..n]: the checked record keys; KEYS[n+1..]: their bindings indexes.
// ARGV[1] = n; for check i: expected revision ("" = must be absent), the
// replacement ("" = pure check, "#delete", or the new record JSON), and the
// KEYS position of the key's index (0 = none). Replies 1 (applied) or 0 (a
// check failed; nothing written).
constexpr std::string_view kCommitScript = R"lua(
local count = tonumber(ARGV[1])
for i = count + 1, #KEYS do
  local t = redis.call('TYPE', KEYS[i])['ok']
  if t ~= 'none' and t ~= 'zset' then
    return redis.error_reply('invalid index type')
  end
end
for i = 1, count do
  local expected = ARGV[(i - 1) * 3 + 2]
  local current = redis.call('GET', KEYS[i])
  if expected == '' then
    if current then return 0 end
  else
    if not current then return 0 end
    local decoded = cjson.decode(current)
    if type(decoded) ~= 'table' or decoded['revision'] ~= expected then return 0 end
  end
end
for i = 1, count do
  local replacement = ARGV[(i - 1) * 3 + 3]
  local j = tonumber(ARGV[(i - 1) * 3 + 4])
  if replacement == '#delete' then
    redis.call('DEL', KEYS[i])
    if j > 0 then redis.call('ZREM', KEYS[j], KEYS[i]) end
  elseif replacement ~= '' then
    redis.call('SET', KEYS[i], replacement)
    if j > 0 then redis.call('ZADD', KEYS[j], 0, KEYS[i]) end
  end
end
return 1
)lua";

// KEYS[1]: the index; ARGV[1]: lower bound ("-" or "(" + member); ARGV[2]:
// limit. Replies member, value, member, value, ...
constexpr std::string_view kPageScript = R"lua(
local members = redis.call('ZRANGEBYLEX', KEYS[1], ARGV[1], '+', 'LIMIT', 0, ARGV[2])
local out = {}
for _, member in ipairs(members) do
  local value = redis.call('GET', member)
  if not value then
    return redis.error_reply('missing AgentBinding index member')
  end
  out[#out + 1] = member
  out[#out + 1] = value
end
return out
)lua";

// Tests for ASCII before isalnum, whose answer for higher bytes depends on the locale. A colon is
// refused because it separates the parts of a key: "team-1" passes, "a:b" does not.
bool valid_namespace(std::string_view ns) {
  return !ns.empty() && ns.size() <= kMaxNamespace && std::all_of(ns.begin(), ns.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || c == '_' || c == '-';
  });
}

// Reply conversions; nullopt when the reply has another shape.
template <class T>
std::optional<T> convert(redis::Reply&& reply);

// The outer optional says whether the shape was right, the inner one whether there was a value.
// Nil is therefore a success with no value: a missing key for GET, or a SET with NX that found the
// key present.
template <>
std::optional<std::optional<std::string>> convert(redis::Reply&& reply) {
  switch (reply.type) {
    case redis::Reply::Type::Nil:
      return std::optional<std::string>{};
    case redis::Reply::Type::String:
    // SET answers with the status OK rather than a string, so both types count as text.
    case redis::Reply::Type::Status:
      return std::optional<std::string>{std::move(reply.str)};
    default:
      return std::nullopt;
  }
}

template <>
std::optional<std::vector<std::string>> convert(redis::Reply&& reply) {
  if (reply.type != redis::Reply::Type::Array) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (auto& e : reply.elements) {
    // One element that is not text, such as a nil, makes the whole reply unusable; no partial list
    // is returned.
    if (e.type != redis::Reply::Type::String && e.type != redis::Reply::Type::Status) {
      return std::nullopt;
    }
    out.push_back(std::move(e.str));
  }
  return out;
}

template <>
std::optional<std::int64_t> convert(redis::Reply&& reply) {
  if (reply.type != redis::Reply::Type::Integer) return std::nullopt;
  return reply.integer;
}

// The script tests index types and all revisions before its first write. That order matters
// because Redis does not undo the writes a script made before it failed. Redis runs a script
// without other clients' commands in between, so the checked state still holds when the writes
// begin.
const redis::Script& commit_lua() {
  static const redis::Script script{std::string(kCommitScript)};
  return script;
}

const redis::Script& page_lua() {
  static const redis::Script script{std::string(kPageScript)};
  return script;
}

}  // namespace

std::string_view commit_script() { return kCommitScript; }

// State shared by the copies of a repository and by the calls in progress, which hold it through a
// shared_ptr.
struct RedisRepository::Shared {
  Shared(std::string p, redis::ConnectionInfo info, redis::ConnectionOptions options,
         std::chrono::nanoseconds t, std::size_t budget)
      : prefix(std::move(p)), timeout(t), slot(std::move(info), options), admission(budget) {}

  // "qor:v2:" + namespace + ":", put before record keys, index names and the schema key.
  std::string prefix;
  std::chrono::nanoseconds timeout;
  redis::ConnectionSlot slot;  // the cached connection and its reconnect counter
  redis::Admission admission;  // bounds calls in flight, first come first served
};

// Checks the arguments and sets up the shared state, but sends nothing; a connection is first
// asked for by the first command.
Result<RedisRepository> RedisRepository::lazy(std::string_view url, std::string_view ns,
                                              std::chrono::nanoseconds timeout, std::size_t budget,
                                              std::string_view log_name, std::string_view setting) {
  if (!valid_namespace(ns) || timeout <= std::chrono::nanoseconds::zero() || budget == 0 ||
      budget > kMaxBudget) {
    return std::unexpected(
        Error::invalid("invalid namespace, timeout or Redis concurrency budget"));
  }
  auto info = redis::ConnectionInfo::parse(url);
  // A URL that asks for TLS is refused with the same error as one that does not parse.
  if (!info || info->tls) return std::unexpected(Error::invalid("invalid Redis URL"));
  // The client's own limits never outlast a call: every wait is also bounded
  // by the call deadline.
  redis::ConnectionOptions options;
  // Limited to 24 hours and cut to whole milliseconds: 48 hours becomes 24 hours, and 1.5 ms
  // becomes 1 ms. The deadline of a call still uses the full timeout.
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24)));
  options.response_timeout = options.connect_timeout;
  options.log_name = log_name;
  options.setting = setting;
  auto shared = std::make_shared<Shared>("qor:v2:" + std::string(ns) + ":", std::move(*info),
                                         options, timeout, budget);
  return RedisRepository(std::move(shared));
}

// Takes the URL and namespace by value, because a coroutine may start after the caller's own
// strings are gone.
asio::awaitable<Result<RedisRepository>> RedisRepository::connect_with_budget(
    std::string url, std::string ns, std::chrono::nanoseconds timeout, std::size_t budget) {
  auto repository = lazy(url, ns, timeout, budget);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The first traffic to the server. A repository is handed out only after the schema marker has
  // matched, so connection failures also show up here.
  auto schema = co_await repository->check_schema();
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  co_return std::move(*repository);
}

asio::awaitable<Result<RedisRepository>> RedisRepository::connect(
    std::string url, std::string ns, std::chrono::nanoseconds timeout) {
  co_return co_await connect_with_budget(std::move(url), std::move(ns), timeout, 64);
}

const std::string& RedisRepository::prefix() const { return shared_->prefix; }
std::chrono::nanoseconds RedisRepository::timeout() const { return shared_->timeout; }
const redis::ConnectionSlot& RedisRepository::slot() const { return shared_->slot; }

template <class T>
asio::awaitable<Result<T>> RedisRepository::execute(std::vector<std::string> command,
                                                    bool write) const {
  // One deadline covers waiting for a permit, connecting and the command itself. With a 2 s
  // timeout, 0.5 s spent on the first two leaves 1.5 s for the reply.
  const auto deadline = base::saturating_after(Clock::now(), shared_->timeout);
  co_return co_await execute_until<T>(std::move(command), write, deadline);
}

template <class T>
asio::awaitable<Result<T>> RedisRepository::execute_until(std::vector<std::string> command,
                                                          bool write,
                                                          Clock::time_point deadline) const {
  // Keeps the state alive across the suspensions below, even if the repository object is destroyed
  // meanwhile. Declared before the permit and the handle, it is released after them.
  auto shared = shared_;
  // The permit is held until this call ends, whatever happens below.
  auto permit = co_await shared->admission.acquire(deadline);
  // Nothing has been sent yet, so even a write fails as Unavailable here and not as
  // OutcomeUnknown. The same holds for the connection step below.
  if (!permit) {
    co_return std::unexpected(Error::unavailable(permit.error() == redis::Admission::Refusal::Closed
                                                     ? "Redis admission closed"
                                                     : "Redis admission timed out"));
  }
  auto handle = co_await shared->slot.acquire(deadline);
  if (!handle) {
    co_return std::unexpected(Error::unavailable(
        handle.error().kind() == redis::RedisError::Kind::Timeout ? "Redis reconnect timed out"
                                                                  : "Redis reconnect failed"));
  }
  // The deadline may have passed by now, which would give zero or a negative time; at least one
  // nanosecond is always passed on.
  const auto left = std::max<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(1),
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
  auto reply = co_await handle->connection->command(std::move(command), left);
  if (reply) {
    // A reply of the wrong shape does not return here but continues to the failure path below,
    // like a command error. An error raised inside a script also ends there.
    if (auto value = convert<T>(std::move(*reply))) {
      shared->slot.succeeded(write);
      co_return std::move(*value);
    }
  }
  // A failed command: the connection may be in any state, so the next call
  // starts on a new one, unless another call has already replaced it.
  const redis::RedisError why =
      reply ? redis::RedisError(redis::RedisError::Kind::Protocol, "reply of another shape")
            : reply.error();
  // The generation names the connection this call used, so that a late failure cannot discard a
  // newer one.
  shared->slot.invalidate(handle->generation, why, write);
  // A failed write may have run before its reply was lost, so the caller must read before trying
  // again. A failed read changed nothing.
  co_return std::unexpected(write ? Error::outcome_unknown(std::string(kWriteUnknown))
                                  : Error::unavailable(std::string(kReadFailed)));
}

// The template bodies and the convert functions live in this file, so other files can link just
// against the result types listed here. A new result type needs its own convert specialization and
// both instantiations.
template asio::awaitable<Result<std::optional<std::string>>>
RedisRepository::execute<std::optional<std::string>>(std::vector<std::string>, bool) const;
template asio::awaitable<Result<std::vector<std::string>>>
RedisRepository::execute<std::vector<std::string>>(std::vector<std::string>, bool) const;
template asio::awaitable<Result<std::int64_t>> RedisRepository::execute<std::int64_t>(
    std::vector<std::string>, bool) const;
template asio::awaitable<Result<std::optional<std::string>>>
RedisRepository::execute_until<std::optional<std::string>>(std::vector<std::string>, bool,
                                                           Clock::time_point) const;
template asio::awaitable<Result<std::vector<std::string>>>
RedisRepository::execute_until<std::vector<std::string>>(std::vector<std::string>, bool,
                                                         Clock::time_point) const;
template asio::awaitable<Result<std::int64_t>> RedisRepository::execute_until<std::int64_t>(
    std::vector<std::string>, bool, Clock::time_point) const;

// Claims the namespace for this schema, or confirms that it is already claimed. SET comes first
// and GET second, so when several processes start together one of them sets the marker and all
// compare against the same stored value.
asio::awaitable<Result<void>> RedisRepository::check_schema() const {
  const std::string key = shared_->prefix + "schema";
  std::vector<std::string> set;
  set.emplace_back("SET");
  set.push_back(key);
  set.emplace_back(kSchemaMarker);
  set.emplace_back("NX");
  // With NX an existing marker is left alone and the reply is nil. Both outcomes are fine, so just
  // the failure is looked at.
  auto stored = co_await execute<std::optional<std::string>>(std::move(set), true);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::vector<std::string> get;
  get.emplace_back("GET");
  get.push_back(key);
  auto marker = co_await execute<std::optional<std::string>>(std::move(get), false);
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  // A marker with other text means that the namespace holds data of another schema; it is refused
  // and left unchanged.
  if (!*marker || **marker != kSchemaMarker) {
    co_return std::unexpected(Error::invalid("Agent state schema initialization conflict"));
  }
  Result<void> ok;
  co_return ok;
}

asio::awaitable<Result<std::optional<Record>>> RedisRepository::get(const Key& key) {
  std::vector<std::string> command;
  command.emplace_back("GET");
  command.push_back(shared_->prefix + key.text);
  auto text = co_await execute<std::optional<std::string>>(std::move(command), false);
  if (!text) co_return std::unexpected(std::move(text.error()));
  std::optional<Record> found;
  // A missing key is a success with no record; text that cannot be decoded is Corrupt instead.
  if (!*text) co_return found;
  auto record = read_record(**text);
  if (!record) co_return std::unexpected(std::move(record.error()));
  found = std::move(*record);
  co_return found;
}

asio::awaitable<Result<std::vector<PageEntry>>> RedisRepository::page(
    const Index& index, std::optional<std::string> after, std::uint64_t limit) {
  const auto& prefix = shared_->prefix;
  std::vector<std::string> keys;
  keys.push_back(prefix + index.text);
  std::vector<std::string> args;
  // Index members are full key names, so the prefix goes back onto the caller's key. "(" excludes
  // the bound itself: prefix "qor:v2:prod:" and after "binding:x" give "(qor:v2:prod:binding:x".
  // "-" starts at the first member. Redis orders members by bytes here because commit adds them
  // with the same score, 0.
  args.push_back(after ? "(" + prefix + *after : std::string("-"));
  args.push_back(std::to_string(limit));
  // The script reads members and records in one step, so no commit can fall between them. A member
  // whose record is missing fails the whole page as a read failure.
  auto reply =
      co_await execute<std::vector<std::string>>(page_lua().eval_command(keys, args), false);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply alternates member and record text; an odd count would make the i + 1 access below
  // run past the end.
  if (reply->size() % 2 != 0) {
    co_return std::unexpected(Error::corrupt("invalid AgentBinding page response"));
  }
  std::vector<PageEntry> out;
  out.reserve(reply->size() / 2);
  for (std::size_t i = 0; i < reply->size(); i += 2) {
    const auto& member = (*reply)[i];
    if (!member.starts_with(prefix)) {
      co_return std::unexpected(Error::corrupt("invalid AgentBinding index member"));
    }
    auto record = read_record((*reply)[i + 1]);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // The prefix is removed so that the last key of a page can be passed as after for the next
    // one. A page shorter than limit is the last.
    out.emplace_back(member.substr(prefix.size()), std::move(*record));
  }
  co_return out;
}

// Turns a transaction into one script call: the keys of the checks, then their distinct indexes,
// with three arguments for each check. The transaction is taken by reference and must outlive the
// awaited call.
asio::awaitable<Result<bool>> RedisRepository::commit(const Transaction& transaction) {
  const auto& prefix = shared_->prefix;
  const auto& checks = transaction.checks();

  // The distinct indexes of the checked keys, in ascending byte order.
  std::vector<const Index*> indexes;
  for (const auto& c : checks) {
    if (c.key.index) indexes.push_back(&*c.key.index);
  }
  // unique removes only neighbours, so equal index names must first be sorted next to each other.
  std::sort(indexes.begin(), indexes.end(), [](auto* a, auto* b) { return a->text < b->text; });
  indexes.erase(std::unique(indexes.begin(), indexes.end(),
                            [](auto* a, auto* b) { return a->text == b->text; }),
                indexes.end());

  std::vector<std::string> keys;
  keys.reserve(checks.size() + indexes.size());
  // The script finds check i at KEYS[i], so this order must match the order of the argument
  // triples below.
  for (const auto& c : checks) keys.push_back(prefix + c.key.text);
  for (const auto* i : indexes) keys.push_back(prefix + i->text);

  std::vector<std::string> args;
  args.reserve(1 + 3 * checks.size());
  args.push_back(std::to_string(checks.size()));
  for (const auto& c : checks) {
    args.push_back(c.expected ? c.expected->text : std::string());
    std::string replacement;
    // The transaction rules ensure that a checked key has at most one put or delete. With neither,
    // the replacement stays empty and the script only checks the key. Record JSON starts with "{",
    // so it cannot be mistaken for "#delete" or the empty text.
    const auto& puts = transaction.puts();
    const auto& deletes = transaction.deletes();
    if (auto put =
            std::find_if(puts.begin(), puts.end(), [&](const Put& p) { return p.key == c.key; });
        put != puts.end()) {
      auto text = write_record(put->record);
      // Fails before anything is sent, so an unwritable value is a plain Invalid error and leaves
      // the store untouched.
      if (!text) co_return std::unexpected(std::move(text.error()));
      replacement = std::move(*text);
    } else if (std::find(deletes.begin(), deletes.end(), c.key) != deletes.end()) {
      replacement = "#delete";
    }
    args.push_back(std::move(replacement));
    std::size_t position = 0;
    if (c.key.index) {
      auto it = std::find_if(indexes.begin(), indexes.end(),
                             [&](auto* i) { return i->text == c.key.index->text; });
      // Lua counts KEYS from 1 and the indexes follow the checks. With two checks that share one
      // index, the index is KEYS[3]: 2 + 1 + 0. Zero stays free to mean no index.
      position = checks.size() + 1 + static_cast<std::size_t>(it - indexes.begin());
    }
    args.push_back(std::to_string(position));
  }

  auto reply = co_await execute<std::int64_t>(commit_lua().eval_command(keys, args), true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (*reply == 1) co_return true;
  if (*reply == 0) co_return false;
  // The script replies with 1 or 0; for any other number it cannot be told whether the writes
  // happened.
  co_return std::unexpected(Error::outcome_unknown("unexpected transaction result"));
}

}  // namespace qor::agent::store
