/*
 * Checks a user access token in three steps and yields the platform's user id. The control path is
 * verify: it gets a service token, cached or newly requested, sends the user token to the platform
 * with it, then compares the token's own claims with the configuration and the returned id. Each
 * step reports an OkwVerifyFailure, which verify turns into a public error. The cached service
 * token is the one piece of state that changes after creation, and logins share it under an async
 * mutex. Endpoints come from the environment and are validated before a client object exists.
 */
#include "ingress/accounts/okw.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/comma_list.hpp"
#include "base/percent.hpp"
#include "base/web_url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "observability/log.hpp"

namespace qor::ingress::accounts::providers {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

constexpr std::string_view kLogTarget = "data_plane_gateway::ingress::accounts::providers";

// The stage and reason are kept as views, so they must outlive the failure; the callers pass
// string literals.
OkwVerifyFailure failure(std::string_view stage, std::string_view reason, Error error,
                         std::optional<std::uint16_t> status = std::nullopt,
                         std::optional<std::int64_t> code = std::nullopt) {
  return OkwVerifyFailure{stage, reason, status, code, error};
}

// A decimal signed 64-bit integer with an optional leading sign and nothing else.
std::optional<std::int64_t> parse_code(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign has been removed by now, so a second one, as in "+-5", ends the parse, as does a lone
  // "-" or empty text.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negative range reaches one further than the positive one. The magnitude 2^63 is therefore
  // mapped to INT64_MIN directly, because it has no positive signed form that could be negated.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  if (negative)
    return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN
                                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Reads ret.code as a number or as decimal text, so 7 and "7" mean the same. An empty result means
// there is no usable code, which verify_remote treats as an outage and not as a bad token.
std::optional<std::int64_t> result_code(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto ret = answer.find("ret");
  if (ret == answer.end() || !ret->is_object()) return std::nullopt;
  auto code = ret->find("code");
  if (code == ret->end()) return std::nullopt;
  // nlohmann's is_number_integer is also true for unsigned values; those go to the next branch,
  // where values above INT64_MAX are refused instead of wrapping.
  if (code->is_number_integer() && !code->is_number_unsigned()) return code->get<std::int64_t>();
  if (code->is_number_unsigned()) {
    const auto v = code->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (code->is_string()) return parse_code(code->get_ref<const std::string&>());
  return std::nullopt;
}

// Request paths are appended to the base path, so a base with a query or fragment cannot be used;
// embedded credentials are refused too.
bool https_base(const std::expected<base::WebUrl, std::string>& url) {
  return url && url->scheme == "https" && url->host && !url->host->empty() &&
         url->username.empty() && !url->password && !url->query && !url->fragment;
}

}  // namespace

std::string_view public_code(Error error) {
  // Without a default label a compiler can warn when a new Error value is not handled. The return
  // after the switch covers values outside the enumeration.
  switch (error) {
    case Error::Invalid:
      return "INVALID_LOGIN_REQUEST";
    case Error::Unauthorized:
      return "UNAUTHORIZED";
    case Error::InvalidOkwAccessToken:
      return "INVALID_OKW_ACCESS_TOKEN";
    case Error::Forbidden:
      return "FORBIDDEN";
    case Error::AccountDisabled:
      return "ACCOUNT_DISABLED";
    case Error::AgreementRequired:
      return "AGREEMENT_REQUIRED";
    case Error::Unavailable:
    case Error::Configuration:
      return "AUTH_UNAVAILABLE";
  }
  return "AUTH_UNAVAILABLE";
}

// Writes a log record on each call, so call it once per failure, at the point where the failure
// leaves this class. The record holds the stage, reason and codes, with "none" for an absent
// number, and no token.
Error OkwVerifyFailure::into_public() const {
  const std::string status = http_status ? std::to_string(*http_status) : std::string("none");
  const std::string code = upstream_code ? std::to_string(*upstream_code) : std::string("none");
  QOR_WARN(kLogTarget, "OKW user access token verification failed",
           {"event", "okw_token_verification_failed"}, {"stage", stage}, {"reason", reason},
           {"http_status", status}, {"upstream_code", code},
           {"public_error", public_code(public_error)});
  return public_error;
}

std::optional<std::string> identity_value(const json& value) {
  // Unsigned is tested first because is_number_integer holds for it as well, and reading a large
  // unsigned value as signed would change it. The number 42 and the string "42" both give "42", so
  // ids compare equal whichever form the platform uses.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return qor::json::format_float(value.get<double>());
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

std::expected<OkwEndpoints, std::string> okw_endpoints_from_env() {
  OkwEndpoints out;
  const char* names[] = {"QOR_OKW_CONNECT_BASE_URL", "QOR_OKW_ISSUER_PREFIX",
                         "QOR_OKW_REJECTION_CODES"};
  const char* values[3];
  for (int i = 0; i < 3; ++i) {
    values[i] = std::getenv(names[i]);
    // A variable set to the empty string counts as not set, and the first such name is the one
    // reported.
    if (values[i] == nullptr || *values[i] == '\0') {
      return std::unexpected(std::string(names[i]) + " is not set");
    }
  }
  out.connect_base_url = values[0];
  out.issuer_prefix = values[1];
  if (!https_base(base::parse_web_url(out.connect_base_url))) {
    return std::unexpected(std::string("QOR_OKW_CONNECT_BASE_URL must be an https URL"));
  }
  const std::string_view codes = values[2];
  bool refused = false;
  if (!codes.empty()) {
    for (const auto listed : base::comma_list(codes)) {
      auto code = parse_code(listed);
      // Zero is refused because verify_remote takes code 0 as success before it looks at this
      // list, so a listed zero could never reject anything.
      refused = !code || *code == 0;
      if (refused) break;
      out.rejection_codes.push_back(*code);
    }
  }
  // The count is checked after the loop, so four or six good codes fail just as one malformed code
  // does.
  if (out.rejection_codes.size() != 5 || refused) {
    return std::unexpected(std::string("QOR_OKW_REJECTION_CODES must hold five non-zero integers"));
  }
  return out;
}

// Everything that can be refused is checked before the object is built, so a caller gets either a
// complete Okw or Configuration.
Result<std::shared_ptr<Okw>> Okw::create(OkwConfig config, transport::Secret api_client_secret,
                                         OkwEndpoints endpoints, base::MonotonicClock clock) {
  if (config.project_id.empty() || config.api_client_id.empty() || api_client_secret.empty()) {
    return std::unexpected(Error::Configuration);
  }
  auto url = base::parse_web_url(endpoints.connect_base_url);
  if (!https_base(url)) return std::unexpected(Error::Configuration);
  auto http = make_client();
  if (!http) return std::unexpected(http.error());
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Okw> out(new Okw());
  out->origin_ = origin_of(*url);
  // The request paths begin with "/", so trailing slashes are removed to avoid doubling them:
  // "/connect/" becomes "/connect", and "/" becomes empty.
  out->base_path_ = url->path;
  while (!out->base_path_.empty() && out->base_path_.back() == '/') out->base_path_.pop_back();
  out->config_ = std::move(config);
  out->api_client_secret_ = std::move(api_client_secret);
  out->endpoints_ = std::move(endpoints);
  out->http_ = std::move(*http);
  out->clock_ = std::move(clock);
  out->wall_ = base::system_wall_clock();
  return out;
}

// Returns the cached service token while it has enough time left, else requests a new one and
// caches it. Every failure here is Unavailable, even a refusal by the platform, because it
// concerns this service's own credentials and not the user's token. A failed request leaves the
// cache as it was.
asio::awaitable<std::expected<transport::Secret, OkwVerifyFailure>> Okw::service_token() {
  using Out = std::expected<transport::Secret, OkwVerifyFailure>;
  constexpr std::string_view kRequest = "service_token_request";
  constexpr std::string_view kResponse = "service_token_response";
  // Held until the function returns, the network request included. Logins that arrive meanwhile
  // wait and then find the new token, instead of each asking for one; after a failure the next one
  // in line tries again itself.
  auto lock = co_await token_cache_lock_.lock();
  // Read after the wait for the lock, so the cached token is judged at the current time, and
  // before the request, so the new token's lifetime is counted from no later than its issue.
  const auto now = clock_();
  // The margin keeps a token from running out during the verify-token request. With expiry at
  // second 100, it is reused at second 69 (100 > 99) but not at second 70 (100 > 100 fails).
  if (token_cache_ && token_cache_->expires > base::saturating_after(now, kRefreshMargin)) {
    Out cached = token_cache_->token;
    co_return cached;
  }
  net::http1::ClientRequest request{http::verb::post, base_path_ + "/api/oauth2/v1/token", 11};
  request.set(http::field::host, origin_.authority());
  request.set("algorithm_type", "1");
  request.set(http::field::content_type, "application/json");
  request.body() = json{{"grant_type", "client_credentials"},
                        {"client_id", config_.api_client_id},
                        {"client_secret", api_client_secret_.expose()}}
                       .dump();
  auto answer = co_await send(http_, origin_, std::move(request), outage_);
  if (!answer) {
    Out failed = std::unexpected(failure(kRequest, "request_failed", Error::Unavailable));
    co_return failed;
  }
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (status < 200 || status > 299) {
    Out failed = std::unexpected(failure(kResponse, "http_status", Error::Unavailable, status));
    co_return failed;
  }
  auto body = json_response(*answer);
  if (!body) {
    Out failed =
        std::unexpected(failure(kResponse, "invalid_response_body", Error::Unavailable, status));
    co_return failed;
  }
  // Both point into body and stay null when the key is absent or the answer is not an object, so
  // body must outlive them.
  const json* token = nullptr;
  const json* expires_in = nullptr;
  if (body->is_object()) {
    if (auto it = body->find("access_token"); it != body->end()) token = &*it;
    if (auto it = body->find("expires_in"); it != body->end()) expires_in = &*it;
  }
  // The token is later placed in an Authorization header, so its size is bounded and characters
  // outside graphic ASCII are refused.
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty() ||
      token->get_ref<const std::string&>().size() > kMaxServiceTokenBytes ||
      !base::graphic_ascii(token->get_ref<const std::string&>())) {
    Out failed =
        std::unexpected(failure(kResponse, "missing_access_token", Error::Unavailable, status));
    co_return failed;
  }
  // An integer without sign, fraction or exponent: the reader's own tag.
  if (expires_in == nullptr || !expires_in->is_number_unsigned() ||
      expires_in->get<std::uint64_t>() < kShortestTokenLifetime ||
      !base::fits_after(now,
                        std::chrono::duration<std::uint64_t>(expires_in->get<std::uint64_t>()))) {
    Out failed = std::unexpected(failure(kResponse, "invalid_expiry", Error::Unavailable, status));
    co_return failed;
  }
  // The range check above makes this sum and the signed cast fit. The shortest accepted lifetime
  // is one second over the refresh margin: a token of 30 seconds would fail the reuse test from
  // the moment it was stored.
  token_cache_ = CachedToken{
      transport::Secret(token->get<std::string>()),
      now + std::chrono::seconds(static_cast<std::int64_t>(expires_in->get<std::uint64_t>()))};
  // The caller gets its own Secret, which stays usable after the lock is released and even if
  // another login clears the cache.
  Out fresh = token_cache_->token;
  co_return fresh;
}

// Asks the platform about the user token and returns the uid it reports. The order of the checks
// decides who is blamed: overload first, then 401, the body, the result code, the remaining HTTP
// statuses, and last the product and uid. Unavailable means no verdict was reached;
// InvalidOkwAccessToken means the token was refused.
asio::awaitable<Okw::Step> Okw::verify_remote(const std::string& token,
                                              const transport::Secret& service) {
  constexpr std::string_view kRequest = "verify_token_request";
  constexpr std::string_view kResponse = "verify_token_response";
  std::string target = base_path_ + "/api/oauth2/third/v1/verify-token?productId=";
  // The project id is encoded because it is free text from the configuration and could hold
  // characters such as "&".
  base::append_form_urlencoded(target, config_.project_id);
  net::http1::ClientRequest request{http::verb::get, target, 11};
  request.set(http::field::host, origin_.authority());
  request.set("accessToken", token);
  request.set("client_id", config_.api_client_id);
  request.set(http::field::authorization, "Bearer " + service.expose());
  auto answer = co_await send(http_, origin_, std::move(request), outage_);
  if (!answer) {
    Step failed = std::unexpected(failure(kRequest, "request_failed", Error::Unavailable));
    co_return failed;
  }
  const auto status = static_cast<std::uint16_t>(answer->status);
  // This check and the one for 401 must come before json_response: send returns these statuses
  // without a body, so parsing first would report them all as an invalid body.
  if (status == 429 || (status >= 500 && status <= 599)) {
    Step failed =
        std::unexpected(failure(kResponse, "upstream_unavailable", Error::Unavailable, status));
    co_return failed;
  }
  if (status == 401) {
    // The service token may have been revoked before its time: drop it if it
    // is still the one cached, so the next login asks for a new one.
    {
      // service_token has released this lock by the time it returns. Calling this function with
      // the lock held would leave it waiting for itself.
      auto lock = co_await token_cache_lock_.lock();
      if (token_cache_ && token_cache_->token == service) token_cache_.reset();
    }
    Step failed = std::unexpected(
        failure(kResponse, "unauthorized_status", Error::InvalidOkwAccessToken, status));
    co_return failed;
  }
  auto body = json_response(*answer);
  if (!body) {
    Step failed =
        std::unexpected(failure(kResponse, "invalid_response_body", Error::Unavailable, status));
    co_return failed;
  }
  // The result code is judged before the remaining HTTP statuses, so a 400 answer that carries a
  // listed code still counts as a rejection of the token.
  const auto code = result_code(*body);
  if (!code) {
    Step failed =
        std::unexpected(failure(kResponse, "missing_upstream_code", Error::Unavailable, status));
    co_return failed;
  }
  if (*code != 0) {
    const auto& rejecting = endpoints_.rejection_codes;
    // Just the configured codes put the blame on the user token. An unlisted code is treated as
    // trouble at the platform, so a new code there does not tell users that their tokens are bad.
    const bool rejected = std::find(rejecting.begin(), rejecting.end(), *code) != rejecting.end();
    Step failed = std::unexpected(
        rejected
            ? failure(kResponse, "upstream_rejected", Error::InvalidOkwAccessToken, status, *code)
            : failure(kResponse, "unknown_upstream_code", Error::Unavailable, status, *code));
    co_return failed;
  }
  // Code 0 does not suffice on its own: with status 404, for example, the token is still refused.
  // Failures from here on record the upstream code as 0.
  if (status < 200 || status > 299) {
    Step failed = std::unexpected(
        failure(kResponse, "unexpected_http_status", Error::InvalidOkwAccessToken, status, 0));
    co_return failed;
  }
  // Calling find is fine here, since result_code gives a value for JSON objects and nothing else.
  auto product = body->find("productId");
  if (product == body->end() || !product->is_string() ||
      product->get_ref<const std::string&>() != config_.project_id) {
    Step failed = std::unexpected(
        failure(kResponse, "project_mismatch", Error::InvalidOkwAccessToken, status, 0));
    co_return failed;
  }
  auto uid = body->find("uid");
  auto user_id = uid == body->end() ? std::nullopt : identity_value(*uid);
  if (!user_id) {
    Step failed =
        std::unexpected(failure(kResponse, "missing_uid", Error::InvalidOkwAccessToken, status, 0));
    co_return failed;
  }
  Step found = std::move(*user_id);
  co_return found;
}

// Compares the token's claims with the project and with the id the platform returned, without any
// network call. It decodes the middle segment alone and does not examine the signature, so it
// complements verify_remote and cannot replace it: run it after the platform has accepted the
// token.
std::expected<void, OkwVerifyFailure> Okw::local_claims(const std::string& token,
                                                        const std::string& user_id) const {
  constexpr std::string_view kStage = "local_claims";
  auto refuse = [&](std::string_view reason) {
    return std::unexpected(failure(kStage, reason, Error::InvalidOkwAccessToken));
  };
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the segment starts at 2 and
  // has length 3 - 1 - 1 = 1, which is "b".
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return refuse("token_format");
  }
  const std::string_view segment = std::string_view(token).substr(first + 1, second - first - 1);
  auto payload = base::base64url_decode(segment);
  if (!payload) {
    // Padded base64url: the standard decoder's canonical padding rules, on the
    // URL-safe alphabet.
    std::string standard(segment);
    // The flag remembers a "+" or "/" in the original text, since after the translation they look
    // the same as a mapped "-" or "_". "-_8=" becomes "+/8=" and is decoded, while a segment that
    // already held "+/8=" is refused.
    bool url_safe = true;
    for (char& c : standard) {
      if (c == '+' || c == '/') url_safe = false;
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    if (url_safe && standard.size() % 4 == 0 && standard.find('=') != std::string::npos) {
      payload = base::base64_decode(standard);
    }
  }
  if (!payload) return refuse("payload_encoding");
  auto parsed = qor::json::parse<json>(*payload);
  if (!parsed || !parsed->is_object()) return refuse("claims_json");
  const json& c = *parsed;
  auto iss = c.find("iss");
  auto aud = c.find("aud");
  auto sub = c.find("sub");
  auto exp = c.find("exp");
  // The aud and sub claims may be strings or numbers, as identity_value accepts both; exp must be
  // a non-negative integer, so a negative or fractional one is refused.
  if (iss == c.end() || !iss->is_string() || aud == c.end() || sub == c.end() || exp == c.end() ||
      !exp->is_number_unsigned()) {
    return refuse("claims_json");
  }
  if (iss->get_ref<const std::string&>() != endpoints_.issuer_prefix + config_.project_id) {
    return refuse("issuer_mismatch");
  }
  // identity_value gives nothing for an array, and an empty optional does not equal a string, so
  // an aud that is a list is a mismatch even if it contains the project id.
  if (identity_value(*aud) != config_.project_id) return refuse("audience_mismatch");
  if (identity_value(*sub) != user_id) return refuse("subject_mismatch");
  // A wall clock before 1970 counts as 0; cast directly, its negative seconds would wrap to a huge
  // value.
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::unix_seconds(wall_())));
  // There is no leeway: at second 1000 a token with exp 1000 is expired and one with 1001 passes.
  if (exp->get<std::uint64_t>() <= now) return refuse("expired");
  return {};
}

// Stops at the first step that fails and logs it through into_public, so one call writes at most
// one verification warning.
asio::awaitable<Result<std::string>> Okw::verify(std::string token) {
  // The token travels in a header of the verify-token request: one that
  // could break out of it is no token at all.
  if (!base::graphic_ascii(token)) {
    Result<std::string> refused = std::unexpected(
        failure("local_claims", "token_format", Error::InvalidOkwAccessToken).into_public());
    co_return refused;
  }
  auto service = co_await service_token();
  if (!service) {
    Result<std::string> failed = std::unexpected(service.error().into_public());
    co_return failed;
  }
  auto user_id = co_await verify_remote(token, *service);
  if (!user_id) {
    Result<std::string> failed = std::unexpected(user_id.error().into_public());
    co_return failed;
  }
  if (auto checked = local_claims(token, *user_id); !checked) {
    Result<std::string> failed = std::unexpected(checked.error().into_public());
    co_return failed;
  }
  // The id handed out is the one the platform reported; the sub claim has served only to confirm
  // it.
  Result<std::string> verified = std::move(*user_id);
  co_return verified;
}

}  // namespace qor::ingress::accounts::providers
