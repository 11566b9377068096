/*
 * Decides whether a tenant may use an environment by asking an HTTP directory, and reduces every
 * outcome to success or one ReadError. HttpDirectory::make checks the configuration once and
 * freezes it in a const State. Each authorize call picks the tenant's key from that State, races
 * fetch against expire, then judges by status and, for a 200, by the JSON body. Calls share the
 * State and its pooled client, and fetch holds its own reference to the State while it runs.
 */
#include "ingress/files/http_directory.hpp"

#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/core/transport.hpp"
#include "async/race.hpp"
#include "base/clock.hpp"
#include "base/percent.hpp"
#include "core/unicode.hpp"
#include "ingress/files/execd_access.hpp"
#include "ingress/files/query.hpp"
#include "json/reader.hpp"
#include "net/http1/client.hpp"
#include "process/io_error.hpp"
#include "transport/pem.hpp"

namespace qor::ingress::files {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using clock = std::chrono::steady_clock;

struct HttpDirectory::State {
  net::http1::Origin origin;
  std::shared_ptr<net::http1::Client> client;
  // Keyed by tenant id. A tenant with no entry is answered NotFound without any request being
  // sent.
  std::map<std::string, transport::Secret> api_keys;
  DirectoryTimeouts timeouts;
};

namespace {

// The first PEM block of the file, which must be a certificate, written back
// as PEM: only that one certificate becomes trusted.
std::optional<std::string> one_certificate(const std::string& path) {
  auto text = process::read_file(path);
  if (!text) return std::nullopt;
  auto blocks = transport::pem::blocks(*text, "malformed PEM");
  // Only the front block counts: a file that starts with a private key is refused even when a
  // certificate follows it.
  if (!blocks || blocks->empty() || blocks->front().type != "CERTIFICATE") return std::nullopt;
  auto cert = transport::pem::decode_certificate(blocks->front().der);
  if (!cert) {
    (void)transport::pem::openssl_error("");
    return std::nullopt;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return std::nullopt;
  char* data = nullptr;
  // The pointer obtained here refers to memory owned by the BIO, so the bytes are copied into the
  // returned string before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<net::http1::Origin> to_origin(const agent::transport::ServiceUrl& url) {
  net::http1::Origin origin;
  origin.tls = url.scheme == "https";
  origin.host = url.host;
  // An IPv6 literal loses its URL brackets: "[::1]" has five characters, and substr(1, 3) leaves
  // "::1". The size test also keeps front() and back() off an empty string, and "[]" becomes empty
  // and is refused below.
  if (origin.host.size() >= 2 && origin.host.front() == '[' && origin.host.back() == ']') {
    origin.host = origin.host.substr(1, origin.host.size() - 2);
  }
  if (origin.host.empty()) return std::nullopt;
  origin.port = std::to_string(url.port.value_or(origin.tls ? 443 : 80));
  return origin;
}

// How one directory exchange ended, before the answer is judged.
struct Exchange {
  // When set, it decides the result and the other two fields are not consulted; status may already
  // hold 200 if reading the body failed.
  std::optional<ReadError> failure;
  unsigned status = 0;
  std::string body;
};

// One GET, on a strand: connected (head sent) within the connect limit, the
// whole answer by `deadline`.
asio::awaitable<Exchange> fetch(std::shared_ptr<const HttpDirectory::State> state,
                                std::string target, transport::Secret authorization,
                                clock::time_point deadline) {
  Exchange out;
  // The connect limit can only shorten the request's deadline: with 5 s to connect but 2 s for the
  // request, connecting gets 2 s.
  const auto connect_deadline =
      std::min(deadline, base::saturating_after(clock::now(), state->timeouts.connect));
  net::http1::ClientRequestHead head;
  head.method(bhttp::verb::get);
  head.target(target);
  head.set(bhttp::field::authorization, authorization.expose());
  auto call = co_await state->client->start(state->origin, std::move(head), connect_deadline);
  if (!call) {
    out.failure = ReadError::Runtime;
    co_return out;
  }
  // The call was started under the connect deadline. From here it has whatever remains of the
  // whole request's time, not a fresh allowance.
  call->set_deadline(deadline);
  auto answered = co_await call->read_head();
  if (!answered) {
    out.failure = ReadError::Runtime;
    co_return out;
  }
  out.status = call->head().result_int();
  // Other statuses are judged by their number alone, so their bodies are left unread and out.body
  // stays empty.
  if (out.status != 200) co_return out;
  auto body = co_await call->read_body(kDirectoryAnswerLimit);
  if (!body) {
    out.failure = body.error().kind == net::stream::StreamError::Kind::TooLarge
                      ? ReadError::TooLarge
                      : ReadError::Runtime;
    co_return out;
  }
  out.body = std::move(*body);
  co_return out;
}

// The call's own deadline normally ends a late call first; this margin only
// lets it.
constexpr std::chrono::milliseconds kExpiryMargin{500};

// True when the timer ran out, false when the wait ended early, as on cancellation; as_tuple turns
// that error into a value instead of an exception.
asio::awaitable<bool> expire(clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// The match is exact and case-sensitive, so "Running" or a status not listed here is refused.
bool usable_status(std::string_view status) {
  static constexpr std::array<std::string_view, 4> kUsable = {"running", "paused", "pausing",
                                                              "resuming"};
  for (auto s : kUsable) {
    if (s == status) return true;
  }
  return false;
}

// The answer to a 200: a JSON array of exactly one instance, the asked-for
// one, in a usable state.
AuthorizeResult judge(std::string_view body, std::string_view environment_id) {
  // A body that does not parse into a list is Protocol. One that parses but has the wrong content,
  // such as "[]", is Runtime.
  auto parsed = json::parse<std::vector<nlohmann::json>>(body);
  if (!parsed) return std::unexpected(ReadError::Protocol);
  if (parsed->size() != 1) return std::unexpected(ReadError::Runtime);
  const auto& instance = parsed->front();
  if (!instance.is_object()) return std::unexpected(ReadError::Runtime);
  auto id = instance.find("id");
  auto status = instance.find("status");
  // The types are checked first because get_ref throws when the value is not a string.
  if (id == instance.end() || !id->is_string() || status == instance.end() ||
      !status->is_string()) {
    return std::unexpected(ReadError::Runtime);
  }
  // The id is compared although the query already asked for it, so an answer about another
  // instance never authorizes this one.
  if (id->get_ref<const std::string&>() != environment_id ||
      !usable_status(status->get_ref<const std::string&>())) {
    return std::unexpected(ReadError::Runtime);
  }
  return {};
}

}  // namespace

HttpDirectory::HttpDirectory(std::shared_ptr<const State> state) : state_(std::move(state)) {}

HttpDirectory::~HttpDirectory() = default;

// Every failure is Runtime, and the State is built only after all checks have passed, so no
// half-configured directory is returned.
std::expected<std::shared_ptr<HttpDirectory>, ReadError> HttpDirectory::make(
    DirectoryConfig config, std::map<std::string, transport::Secret> api_keys,
    DirectoryTimeouts timeouts) {
  auto url = agent::transport::service_origin(config.url, config.allow_http);
  if (!url) return std::unexpected(ReadError::Runtime);
  auto origin = to_origin(*url);
  if (!origin) return std::unexpected(ReadError::Runtime);
  for (const auto& [tenant, key] : api_keys) {
    // Keys are later placed in an authorization header, so each must be fit for one. A single bad
    // entry rejects the whole map.
    if (core::unicode::is_blank(tenant) || !is_header_token(key.expose())) {
      return std::unexpected(ReadError::Runtime);
    }
  }
  net::http1::ClientOptions options;
  // A configured CA file that cannot be used is an error; it does not fall back to running without
  // the extra certificate.
  if (config.ca_file) {
    auto pem = one_certificate(*config.ca_file);
    if (!pem) return std::unexpected(ReadError::Runtime);
    options.extra_ca_pem = std::move(*pem);
  }
  auto client = net::http1::Client::make(std::move(options));
  if (!client) return std::unexpected(ReadError::Runtime);
  auto state = std::make_shared<State>();
  state->origin = std::move(*origin);
  state->client = std::move(*client);
  state->api_keys = std::move(api_keys);
  state->timeouts = timeouts;
  return std::shared_ptr<HttpDirectory>(new HttpDirectory(std::move(state)));
}

void HttpDirectory::close_idle_connections() const { state_->client->close_idle(); }

asio::awaitable<AuthorizeResult> HttpDirectory::authorize(std::string tenant_id,
                                                          std::string environment_id) const {
  if (core::unicode::is_blank(tenant_id) || core::unicode::is_blank(environment_id)) {
    co_return std::unexpected(ReadError::Identity);
  }
  auto key = state_->api_keys.find(tenant_id);
  if (key == state_->api_keys.end()) co_return std::unexpected(ReadError::NotFound);
  // Encoding keeps an id such as "a&b" a single query value instead of letting it start a second
  // parameter.
  std::string target = "/api/instances?instance_id=" + base::form_urlencode(environment_id);
  transport::Secret authorization("Bearer " + key->second.expose());

  // The call's deadline bounds connecting and the exchange; the name lookup
  // before it has none of its own, so the whole call is raced against the
  // same limit too. Both branches run on one strand, as a call of the pooled
  // client must.
  const auto deadline = base::saturating_after(clock::now(), state_->timeouts.request);
  // An awaitable does not start until it is awaited, so neither branch runs before first_of.
  auto op = fetch(state_, std::move(target), std::move(authorization), deadline);
  // With a request limit of 10 s, fetch should end by itself at 10 s and this branch fires at 10.5
  // s.
  auto limit = expire(base::saturating_after(deadline, kExpiryMargin));
  auto raced = co_await async::first_of(std::move(op), std::move(limit));
  // Index 1 means the timer finished first. Past this check the variant holds the Exchange, so
  // std::get<0> cannot throw.
  if (raced.index() == 1) co_return std::unexpected(ReadError::Runtime);
  const Exchange& exchange = std::get<0>(raced);
  if (exchange.failure) co_return std::unexpected(*exchange.failure);
  // Refused and unknown environments give the same error, so the caller cannot tell them apart.
  // Other statuses, 401 included, become Runtime.
  if (exchange.status == 403 || exchange.status == 404) {
    co_return std::unexpected(ReadError::NotFound);
  }
  if (exchange.status != 200) co_return std::unexpected(ReadError::Runtime);
  co_return judge(exchange.body, environment_id);
}

}  // namespace qor::ingress::files
