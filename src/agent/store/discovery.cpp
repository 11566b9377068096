/*
 * Lists the live activator instances kept in Redis and turns their stored texts into checked
 * registrations. RedisRegistry::make binds a repository to the two key names; command wraps the
 * shared script in an EVAL call, list sends it, and registrations hands the returned texts to
 * read_registrations. The script also has remove and write operations, but the class's own methods
 * send just "list".
 */
#include "agent/store/discovery.hpp"

#include "json/schema.hpp"

namespace qor::agent::store::discovery {

namespace asio = boost::asio;

namespace {

// The server clock is the only clock of leases. A live instance's lease
// expiry lies strictly after now.
constexpr std::string_view kRegistryScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local op = ARGV[1]
if op == 'list' then
  local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '(' .. string.format('%d', now), '+inf')
  local out = {}
  for _, id in ipairs(ids) do
    local record = redis.call('HGET', KEYS[2], id)
    if not record then
      return redis.error_reply('missing registry member')
    end
    out[#out + 1] = record
  end
  return out
end
local id = ARGV[2]
local current = redis.call('HGET', KEYS[2], id)
if op == 'remove' then
  if current and cjson.decode(current)['incarnation'] == ARGV[3] then
    redis.call('HDEL', KEYS[2], id)
    redis.call('ZREM', KEYS[1], id)
  end
  return 1
end
local expiry = tonumber(redis.call('ZSCORE', KEYS[1], id) or '0')
if expiry > now and current and cjson.decode(current)['incarnation'] ~= ARGV[3] then
  return 0
end
local nowtext = string.format('%d', now)
local expired = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', nowtext)
for _, old in ipairs(expired) do
  redis.call('HDEL', KEYS[2], old)
end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', nowtext)
if not redis.call('ZSCORE', KEYS[1], id) and redis.call('ZCARD', KEYS[1]) >= 4096 then
  return -1
end
redis.call('HSET', KEYS[2], id, ARGV[5])
redis.call('ZADD', KEYS[1], string.format('%d', now + tonumber(ARGV[4])), id)
return 1
)lua";

}  // namespace

std::string_view registry_script() { return kRegistryScript; }

json::Result<Registration> Registration::read(std::string_view text) {
  // Built once, on the first call, and shared by later calls. Skipping unknown keys lets a record
  // carry further fields without failing here.
  static const json::Struct<Registration> reader{
      "Registration",
      json::UnknownKeys::Skip,
      {json::required("endpoint", &Registration::endpoint),
       json::required("incarnation", &Registration::incarnation)}};
  return json::parse<Registration>(text, reader);
}

// All or nothing: one bad text or endpoint discards the registrations read so far and fails the
// call. The order of the texts is kept, so a list in lease order stays in lease order; no texts
// give an empty vector.
Result<std::vector<Registration>> read_registrations(const std::vector<std::string>& texts) {
  std::vector<Registration> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto registration = Registration::read(text);
    if (!registration) return std::unexpected(Error::corrupt("invalid Activator registration"));
    if (auto valid = registration->endpoint.validate(true); !valid) {
      return std::unexpected(Error::corrupt(std::move(valid.error())));
    }
    out.push_back(std::move(*registration));
  }
  return out;
}

Result<RedisRegistry> RedisRegistry::make(std::string_view url, std::string_view ns,
                                          std::chrono::nanoseconds timeout) {
  // lazy tests the arguments without connecting, so a bad URL or namespace fails here, while an
  // unreachable server fails later, in list().
  auto repository = RedisRepository::lazy(url, ns, timeout, 1, "activator registry",
                                          "activator.discovery.redis_url of QOR_AGENT_CONFIG");
  if (!repository) return std::unexpected(std::move(repository.error()));
  // execute sends a command as given and adds no prefix, so the full key names are built here:
  // namespace "prod" gives "qor:v2:prod:activators:leases".
  const std::string base = "qor:v2:" + std::string(ns) + ":activators:";
  return RedisRegistry(std::move(*repository), base + "leases", base + "records");
}

std::vector<std::string> RedisRegistry::command(std::string_view operation) const {
  std::vector<std::string> out;
  out.reserve(6);
  out.emplace_back("EVAL");
  out.emplace_back(kRegistryScript);
  // The key count: Redis takes the next two arguments as KEYS and the rest as ARGV, so the
  // operation arrives as ARGV[1].
  out.emplace_back("2");
  out.push_back(leases_);
  out.push_back(records_);
  out.emplace_back(operation);
  return out;
}

asio::awaitable<Result<std::vector<std::string>>> RedisRegistry::list() const {
  // false marks a read: listing changes nothing, so a failure is Unavailable and not
  // OutcomeUnknown.
  co_return co_await repository_.execute<std::vector<std::string>>(command("list"), false);
}

asio::awaitable<Result<std::vector<Registration>>> RedisRegistry::registrations() const {
  auto texts = co_await list();
  if (!texts) co_return std::unexpected(std::move(texts.error()));
  co_return read_registrations(*texts);
}

}  // namespace qor::agent::store::discovery
