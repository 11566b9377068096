/*
 * Finds the Coordinator's endpoint through two Redis values: a record holding the address and a
 * control header holding the current epoch. RedisDiscovery::make checks the settings and builds
 * the shared State; lookup_explained then runs one script over both keys, raced against a timer.
 * The reply is parsed and validated, and the record is returned only if its epoch equals the
 * header's. lookup is the same operation with the failure cause dropped. The connection slot in
 * State is reused between lookups and reset after a timeout or Redis error.
 */
#include "discovery/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <limits>

#include "async/race.hpp"
#include "base/uri.hpp"
#include "json/schema.hpp"
#include "net/redis/slot.hpp"
#include "process/parse.hpp"

namespace qor::discovery {

namespace asio = boost::asio;
namespace redis = qor::net::redis;
using core::Error;

namespace {

// Timeouts and Redis errors share this message; only the cause in Failure tells them apart.
constexpr const char* kUnavailable = "Coordinator discovery unavailable";

struct Header {
  std::uint64_t epoch = 0;
};

}  // namespace

// Checks the JSON shape only. Values such as a zero epoch or a bad address get through until
// validate() is called.
json::Result<CoordinatorEndpoint> CoordinatorEndpoint::parse(std::string_view text) {
  static const json::Struct<CoordinatorEndpoint> kRecord{
      "CoordinatorEndpoint",
      json::UnknownKeys::Refuse,
      {json::required("schema", &CoordinatorEndpoint::schema),
       json::required("epoch", &CoordinatorEndpoint::epoch),
       json::required("address", &CoordinatorEndpoint::address)}};
  return json::parse<CoordinatorEndpoint>(text, kRecord);
}

// Unknown keys are skipped here, unlike in the endpoint record, so the header can carry other
// fields without breaking discovery.
json::Result<std::uint64_t> parse_header_epoch(std::string_view text) {
  static const json::Struct<Header> kHeader{
      "Header", json::UnknownKeys::Skip, {json::required("epoch", &Header::epoch)}};
  auto header = json::parse<Header>(text, kHeader);
  if (!header) return std::unexpected(header.error());
  return header->epoch;
}

// Gives two distinct messages: one for an address that cannot be parsed, another for a readable
// address that breaks a rule on schema, epoch, scheme, authority or path.
core::Result<void> CoordinatorEndpoint::validate() const {
  const auto versioned = [] {
    return Error::invalid("versioned HTTP(S) Coordinator endpoint required");
  };
  auto parsed = base::parse_uri(address);
  if (!parsed) {
    // An authority alone ("host:port") or a path alone is still an address,
    // just not an absolute one.
    if (!address.empty() && (base::parse_authority(address) || base::is_origin_form(address))) {
      return std::unexpected(versioned());
    }
    return std::unexpected(Error::invalid("invalid Coordinator endpoint"));
  }
  const auto& u = *parsed;
  std::optional<std::uint16_t> port;
  // A port that is absent or empty after the colon leaves `port` unset, which authority_ok refuses
  // below; no default such as 80 is assumed.
  if (u.authority && u.authority->port && !u.authority->port->empty()) {
    auto p = process::parse_int<std::uint16_t>(*u.authority->port);
    if (!p) return std::unexpected(Error::invalid("invalid Coordinator endpoint"));
    port = *p;
  }
  const bool scheme_ok =
      process::ascii_iequals(u.scheme, "http") || process::ascii_iequals(u.scheme, "https");
  // Port 0 is refused, and the search for "@" rules out user information before the host.
  const bool authority_ok = u.authority && !u.authority->host.empty() && port && *port != 0 &&
                            u.authority->text.find('@') == std::string::npos;
  const std::string_view path = u.path;
  const bool path_ok = !u.query && !u.fragment && (path.empty() || path == "/");
  if (schema != 1 || epoch == 0 || !scheme_ok || !authority_ok || !path_ok) {
    return std::unexpected(versioned());
  }
  return {};
}

// Namespace "prod" yields "qor:{prod}:coordinator:v1" and "qor:{prod}:control:v1". Redis Cluster
// hashes only the part in braces, so both keys share a slot, as a script using two keys requires.
// The allowed characters exclude braces, which keeps that part intact.
core::Result<std::pair<std::string, std::string>> keys(std::string_view ns) {
  const bool ok = !ns.empty() && ns.size() <= 128 && std::all_of(ns.begin(), ns.end(), [](char c) {
    // The cast matters because isalnum is undefined for negative char values, which bytes above
    // 0x7F can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
  if (!ok) return std::unexpected(Error::invalid("invalid Redis namespace"));
  return std::pair{fmt::format("qor:{{{}}}:coordinator:v1", ns),
                   fmt::format("qor:{{{}}}:control:v1", ns)};
}

struct RedisDiscovery::State {
  std::string ns;
  std::chrono::nanoseconds timeout;
  redis::ConnectionSlot slot;
};

// Settings are checked in the order namespace, timeout, URL, so the first bad one decides the
// error.
core::Result<RedisDiscovery> RedisDiscovery::make(std::string_view redis_url, std::string_view ns,
                                                  base::Duration timeout) {
  auto k = keys(ns);
  if (!k) return std::unexpected(k.error());
  if (timeout.is_zero())
    return std::unexpected(Error::invalid("discovery timeout must be positive"));
  auto info = redis::ConnectionInfo::parse(redis_url);
  // The client does not speak TLS: a rediss:// URL could never connect, and
  // the lookups would fail quietly behind a process that seems to run.
  if (!info || info->tls)
    return std::unexpected(Error::invalid("invalid discovery Redis endpoint"));
  redis::ConnectionOptions options;
  // These limits apply to single connection steps; the caller's timeout separately bounds the
  // whole lookup.
  options.connect_timeout = std::chrono::seconds(1);
  options.response_timeout = std::chrono::milliseconds(500);
  auto state = std::shared_ptr<State>(new State{std::string(ns), timeout.to_chrono(),
                                                redis::ConnectionSlot(std::move(*info), options)});
  return RedisDiscovery(std::move(state));
}

const std::string& RedisDiscovery::name_space() const { return state_->ns; }

std::string RedisDiscovery::address() const { return state_->slot.info().address(); }

const redis::ConnectionSlot& RedisDiscovery::slot() const { return state_->slot; }

namespace {

using Element = std::optional<std::string>;

// The Redis part of a lookup: connection and EVAL. Errors are Redis errors.
asio::awaitable<redis::Result<std::vector<Element>>> run_script(
    redis::ConnectionSlot& slot, std::chrono::steady_clock::time_point deadline,
    std::string record_key, std::string control_key) {
  auto handle = co_await slot.acquire(deadline);
  if (!handle) co_return std::unexpected(handle.error());
  std::vector<std::string> command;
  command.emplace_back("EVAL");
  command.emplace_back(kLookupScript);
  // EVAL's key count: the two arguments after it reach the script as KEYS[1] and KEYS[2].
  command.emplace_back("2");
  command.emplace_back(std::move(record_key));
  command.emplace_back(std::move(control_key));
  auto reply = co_await handle->connection->command(std::move(command));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->type != redis::Reply::Type::Array) {
    co_return std::unexpected(
        redis::RedisError(redis::RedisError::Kind::Protocol, "reply is not a list"));
  }
  std::vector<Element> out;
  for (auto& e : reply->elements) {
    if (e.type == redis::Reply::Type::Nil) {
      // A nil keeps its place as nullopt, so the caller can still tell the record at index 0 from
      // the header at index 1.
      out.emplace_back(std::nullopt);
    } else if (e.type == redis::Reply::Type::String || e.type == redis::Reply::Type::Status) {
      out.emplace_back(std::move(e.str));
    } else {
      co_return std::unexpected(
          redis::RedisError(redis::RedisError::Kind::Protocol, "element is not a string"));
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<core::Result<CoordinatorEndpoint>> RedisDiscovery::lookup() const {
  auto found = co_await lookup_explained();
  if (!found) co_return std::unexpected(std::move(found.error().error));
  co_return std::move(*found);
}

namespace {
// A failed lookup with its cause, built outside the coroutine (a braced
// temporary in a co_return is one of the forms g++ 12 mishandles).
std::unexpected<RedisDiscovery::Failure> failed(Error error, std::string_view cause) {
  return std::unexpected(RedisDiscovery::Failure{std::move(error), cause});
}
}  // namespace

asio::awaitable<std::expected<CoordinatorEndpoint, RedisDiscovery::Failure>>
RedisDiscovery::lookup_explained() const {
  // Holds the state alive across suspensions even if the RedisDiscovery object is destroyed
  // meanwhile. The awaitable starts lazily, so the object must still exist when the coroutine
  // first runs.
  auto state = state_;
  auto k = keys(state->ns);
  if (!k) co_return failed(k.error(), "invalid namespace");

  // One deadline covers both acquiring the connection and the script, so time spent connecting
  // shortens what is left for the reply.
  const auto deadline = std::chrono::steady_clock::now() + state->timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Index 0 is the script's result and index 1 the timer. as_tuple makes the timer report errors
  // as a value instead of throwing.
  auto raced = co_await async::first_of(
      run_script(state->slot, deadline, std::move(k->first), std::move(k->second)),
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index is tested first because std::get<0> throws when the timer won.
  if (raced.index() == 1 || !std::get<0>(raced)) {
    // Whatever connection is stored now goes, so the next lookup starts afresh.
    state->slot.reset();
    const std::string_view cause = raced.index() == 1 ? std::string_view("timed out")
                                                      : redis::cause(std::get<0>(raced).error());
    co_return failed(Error::unavailable(kUnavailable), cause);
  }
  const auto& reply = *std::get<0>(raced);
  if (reply.size() != 2)
    co_return failed(Error::unavailable("invalid discovery response"), "record invalid");
  // An absent value is reported as not found, whereas an unreadable one is unavailable.
  if (!reply[0]) co_return failed(Error::not_found(), "record missing");
  auto record = CoordinatorEndpoint::parse(*reply[0]);
  if (!record) {
    co_return failed(Error::unavailable("invalid Coordinator discovery record"), "record invalid");
  }
  if (auto valid = record->validate(); !valid) {
    co_return failed(valid.error(), "record invalid");
  }
  // Tested after the record, so a malformed record is reported even when the header is absent too.
  if (!reply[1]) co_return failed(Error::not_found(), "record missing");
  auto epoch = parse_header_epoch(*reply[1]);
  if (!epoch) {
    co_return failed(Error::unavailable("invalid discovery epoch"), "record invalid");
  }
  // Any difference counts: a record of epoch 4 under a header of epoch 5 is stale, and so is the
  // reverse.
  if (*epoch != record->epoch) co_return failed(Error::not_found(), "record stale");
  co_return std::move(*record);
}

}  // namespace qor::discovery
