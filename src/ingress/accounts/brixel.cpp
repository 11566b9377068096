/*
 * Exchanges an authorization code for an ID token at an OAuth service and turns the verified token
 * into an account identity. The endpoints come from the environment, and the factory checks them
 * and splits the base URL into the host, path and origin that later requests use. An exchange
 * posts the code, decodes the token's header, and looks up the signing key it names in a cached
 * key set. On a miss or an expired set it fetches the keys through the discovery document. The
 * cache is shared by concurrent logins and is read and replaced only under its lock.
 */
#include "ingress/accounts/brixel.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "base/web_url.hpp"

namespace qor::ingress::accounts::providers {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The request target of a URL: its path ("/" when empty) and its query.
std::string target_of(const base::WebUrl& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.query) target += "?" + *url.query;
  return target;
}

// The number 11 is Beast's notation for HTTP/1.1, which requires the Host header set here.
net::http1::ClientRequest get_request(const net::http1::Origin& origin, std::string target) {
  net::http1::ClientRequest request{http::verb::get, target, 11};
  request.set(http::field::host, origin.authority());
  return request;
}

// Whether a refused token request refused this client rather than the
// code: 401 (RFC 6749 answers a failed client authentication so), or an
// error "invalid_client" or "unauthorized_client".
bool client_refused(const Answer& answer) {
  if (answer.status == 401) return true;
  // A body that is not a JSON object, or has no string "error", gives no evidence against the
  // client, so the answer counts as a refused code.
  auto body = json_response(answer);
  if (!body || !body->is_object()) return false;
  auto error = body->find("error");
  if (error == body->end() || !error->is_string()) return false;
  const auto& code = error->get_ref<const std::string&>();
  return code == "invalid_client" || code == "unauthorized_client";
}

}  // namespace

std::expected<BrixelEndpoints, std::string> brixel_endpoints_from_env() {
  BrixelEndpoints out;
  // Pairs each variable with the member it fills. The loop ends at the first variable that is
  // unset or empty, so one error names one variable, with the base URL's checked first.
  for (auto [name, field] : {std::pair{"QOR_BRIXEL_OAUTH_BASE_URL", &out.oauth_base_url},
                             std::pair{"QOR_BRIXEL_ID_TOKEN_ISSUER", &out.id_token_issuer}}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
      return std::unexpected(std::string(name) + " is not set");
    }
    *field = value;
  }
  // Parsed here only to check it, so that the error can name the variable. The text is returned as
  // given, and create parses it again.
  auto base = base::parse_web_url(out.oauth_base_url);
  if (!base || base->scheme != "https" || !base->host || base->host->empty() ||
      !base->username.empty() || base->password || base->query || base->fragment) {
    return std::unexpected(std::string("QOR_BRIXEL_OAUTH_BASE_URL must be an https URL"));
  }
  return out;
}

Result<std::shared_ptr<Brixel>> Brixel::create(std::string client_id,
                                               transport::Secret client_secret,
                                               BrixelEndpoints endpoints,
                                               base::MonotonicClock clock) {
  if (client_id.empty() || client_secret.empty() || endpoints.id_token_issuer.empty()) {
    return std::unexpected(Error::Configuration);
  }
  // Checked again because a caller may fill BrixelEndpoints without going through the environment.
  auto base = base::parse_web_url(endpoints.oauth_base_url);
  if (!base || base->scheme != "https" || !base->host || base->host->empty() ||
      !base->username.empty() || base->password || base->query || base->fragment) {
    return std::unexpected(Error::Configuration);
  }
  auto http = make_client();
  if (!http) return std::unexpected(http.error());
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Brixel> brixel(new Brixel());
  brixel->client_id_ = std::move(client_id);
  brixel->client_secret_ = std::move(client_secret);
  brixel->endpoints_ = std::move(endpoints);
  brixel->base_host_ = *base->host;
  brixel->base_path_ = base->path;
  // Request paths are appended with their own leading slash. A base path of "/auth/" becomes
  // "/auth", giving "/auth/oauth2/v3/token", and a bare "/" becomes empty.
  while (!brixel->base_path_.empty() && brixel->base_path_.back() == '/') {
    brixel->base_path_.pop_back();
  }
  brixel->base_origin_ = origin_of(*base);
  brixel->http_ = std::move(*http);
  brixel->clock_ = std::move(clock);
  brixel->wall_ = base::system_wall_clock();
  return brixel;
}

// Takes two requests: the discovery document names the key set's URL, and that URL is then
// fetched. A transport failure or a status outside 200 to 299 in either step is Unavailable, since
// it says nothing about the user's code. The function does not touch the cache; exchange stores
// the result while holding the lock.
asio::awaitable<Result<std::vector<Jwk>>> Brixel::fetch_keys() {
  auto discovery = co_await send(
      http_, base_origin_,
      get_request(base_origin_, base_path_ + "/.well-known/openid-configuration"), outage_);
  if (!discovery || discovery->status < 200 || discovery->status > 299) {
    co_return std::unexpected(Error::Unavailable);
  }
  auto document = json_response(*discovery);
  if (!document) co_return std::unexpected(document.error());
  // For a document that is not an object, the end iterator stands in for a missing member, so one
  // test below covers both cases.
  auto uri = document->is_object() ? document->find("jwks_uri") : document->end();
  if (uri == document->end() || !uri->is_string()) co_return std::unexpected(Error::Unavailable);
  auto url = base::parse_web_url(uri->get<std::string>());
  // The keys come from the OAuth service's own host on the standard port,
  // never from wherever the document points.
  if (!url || url->scheme != "https" || url->host != base_host_ || !url->username.empty() ||
      url->password || url->port) {
    co_return std::unexpected(Error::Unavailable);
  }
  const auto origin = origin_of(*url);
  auto answer = co_await send(http_, origin, get_request(origin, target_of(*url)), outage_);
  if (!answer || answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(Error::Unavailable);
  }
  auto set = json_response(*answer);
  if (!set) co_return std::unexpected(set.error());
  auto keys = read_jwk_set(*set);
  if (!keys) co_return std::unexpected(Error::Unavailable);
  co_return std::move(*keys);
}

// Errors separate whose failure it is: Unavailable when the provider cannot answer, Unauthorized
// when it refuses the code or returns no usable token. The lock is taken only after the token
// request, so slow token requests do not hold up one another.
asio::awaitable<Result<AccountIdentity>> Brixel::exchange(std::string code) {
  // The code, id and secret are form-encoded because a raw "&" or "=" would split the field: "a&b"
  // has to travel as "a%26b".
  std::string form = "grant_type=authorization_code&code=";
  base::append_form_urlencoded(form, code);
  form += "&client_id=";
  base::append_form_urlencoded(form, client_id_);
  form += "&client_secret=";
  base::append_form_urlencoded(form, client_secret_.expose());
  form += "&supportAlg=PS256";
  net::http1::ClientRequest request{http::verb::post, base_path_ + "/oauth2/v3/token", 11};
  request.set(http::field::host, base_origin_.authority());
  request.set(http::field::content_type, "application/x-www-form-urlencoded");
  request.body() = std::move(form);

  auto answer = co_await send(http_, base_origin_, std::move(request), outage_);
  if (!answer) co_return std::unexpected(Error::Unavailable);
  // Rate limiting and server errors pass with time and do not judge the code, so they are
  // separated from the other refusals, which end as Unauthorized.
  if (answer->status == 429 || (answer->status >= 500 && answer->status <= 599)) {
    log_refusal(*outage_, base_origin_, answer->status, "provider unavailable");
    co_return std::unexpected(Error::Unavailable);
  }
  if (answer->status < 200 || answer->status > 299) {
    // The caller's answer stays the same; the log tells a refused client
    // (this process's id or secret) from a refused code (the user's).
    if (client_refused(*answer)) {
      log_refusal(*outage_, base_origin_, answer->status,
                  "client authentication refused (client id or secret)");
    }
    co_return std::unexpected(Error::Unauthorized);
  }
  auto body = json_response(*answer);
  if (!body) co_return std::unexpected(body.error());
  auto id_token_it = body->is_object() ? body->find("id_token") : body->end();
  if (id_token_it == body->end() || !id_token_it->is_string()) {
    co_return std::unexpected(Error::Unauthorized);
  }
  const std::string id_token = id_token_it->get<std::string>();
  // The size is bounded before any decoding; a token of exactly 32768 bytes still passes.
  if (id_token.size() > kMaxIdTokenBytes) co_return std::unexpected(Error::Unauthorized);
  auto header = decode_header(id_token);
  if (!header) co_return std::unexpected(header.error());

  // Held through the fetch and the signature check: one key-set fetch at a
  // time, and logins that arrive meanwhile use the set just fetched.
  auto lock = co_await signing_keys_lock_.lock();
  // Stays null when the cached set is absent, too old or lacks the key id, and all three cases
  // lead to the same fetch. The lock is held while the key is in use, so no other login can
  // replace the set meanwhile.
  const Jwk* jwk = nullptr;
  // An age of exactly 3600 seconds still counts as fresh. A key id missing from a fresh set also
  // causes a fetch, which picks up a newly published key before the hour is over.
  if (signing_keys_ && clock_() - signing_keys_->fetched <= kKeySetLifetime) {
    jwk = find_key(signing_keys_->keys, header->kid);
  }
  if (jwk == nullptr) {
    auto keys = co_await fetch_keys();
    if (!keys) co_return std::unexpected(keys.error());
    // Assigned only after a successful fetch, so a failed one leaves the earlier set in place. The
    // clock is read after the fetch, so the age counts from its completion.
    signing_keys_ = KeySet{clock_(), std::move(*keys)};
    jwk = find_key(signing_keys_->keys, header->kid);
    // A key id absent even from the set just fetched ends the login; there is no second fetch.
    if (jwk == nullptr) co_return std::unexpected(Error::Unauthorized);
  }
  auto key = verification_key(*jwk);
  if (!key) co_return std::unexpected(key.error());
  // The checks use wall time because token times are Unix seconds, whereas the monotonic clock
  // only measures the age of the cache.
  auto verified = verify_claims(id_token, key->get(), header->alg, client_id_,
                                endpoints_.id_token_issuer, base::unix_seconds(wall_()));
  if (!verified) co_return std::unexpected(verified.error());
  AccountIdentity identity{std::move(verified->subject), std::move(verified->display_name)};
  co_return identity;
}

}  // namespace qor::ingress::accounts::providers
