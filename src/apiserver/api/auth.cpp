/*
 * Turns the key in a request's headers into a caller identity. Both the quick lookup and the full
 * check pick the key from the same headers, test its length and look up its digest in the shared
 * identity cache; only the full check goes on to ask the control plane. An identity enters the
 * cache after it has a tenant and some lifetime left, and detailed failures are narrowed to two
 * public answers on the way out.
 */
#include "apiserver/api/auth.hpp"

#include <algorithm>

#include "apiserver/api/pipeline.hpp"
#include "apiserver/clients/clients.hpp"
#include "base/seconds.hpp"
#include "control/clients/auth_service_client.hpp"
#include "core/unicode.hpp"
#include "transport/digest.hpp"

namespace qor::apiserver::api {

namespace {

clients::Clients::IdentityDigest digest_of(std::string_view key) { return transport::sha256(key); }

// The presented key as a view of the header it came in.
std::string_view key_text(const net::http1::RequestHead& head) {
  // The view points into the head's storage, so it must not outlive the head. The prefix match is
  // case-sensitive: "Basic abc" or "bearer abc" falls through to the next header, while a bare
  // "Bearer " stops the search with an empty key.
  std::string_view key;
  constexpr std::string_view kBearer = "Bearer ";
  if (auto value = header(head, "authorization"); value && value->starts_with(kBearer)) {
    key = value->substr(kBearer.size());
  } else if (auto token = header(head, "x-auth-token")) {
    key = *token;
  } else if (auto auth = header(head, "x-auth")) {
    key = *auth;
  }
  return core::unicode::trim(key);
}

bool plausible_length(std::size_t length) {
  return length >= kMinApiKeyBytes && length <= kMaxApiKeyBytes;
}

Status unauthenticated(const char* message) {
  return make_status(StatusCode::Unauthenticated, message);
}

}  // namespace

transport::Secret presented_key(const net::http1::RequestHead& head) {
  return transport::Secret(std::string(key_text(head)));
}

// Answers from the cache alone, without suspending. An empty result means the key is not
// remembered or has an impossible length, not that verification refused it, so it can't stand in
// for authenticate.
std::optional<Caller> ApiKeyAuthenticator::known(const net::http1::RequestHead& head) {
  // Looked at in place: the key is neither copied nor kept.
  const std::string_view key = key_text(head);
  if (!plausible_length(key.size())) return std::nullopt;
  auto cached = clients_->cached_identity(digest_of(key));
  if (!cached) return std::nullopt;
  Caller caller;
  caller.tenant_id = std::move(cached->tenant_id);
  caller.admin = cached->administrator;
  return caller;
}

ApiKeyAuthenticator::ApiKeyAuthenticator(std::shared_ptr<clients::Clients> clients,
                                         std::uint64_t cache_ttl_seconds)
    : clients_(std::move(clients)), cache_ttl_seconds_(cache_ttl_seconds) {}

boost::asio::awaitable<std::expected<Caller, control::convert::Status>>
ApiKeyAuthenticator::authenticate(const net::http1::RequestHead& head,
                                  std::string_view request_id) {
  CallContext context;
  context.request_id = std::string(request_id);
  co_return co_await authenticate(head, context);
}

boost::asio::awaitable<std::expected<Caller, control::convert::Status>>
ApiKeyAuthenticator::authenticate(const net::http1::RequestHead& head, const CallContext& context) {
  auto verified = co_await verify(presented_key(head), context);
  if (!verified) {
    // Only these two codes become Unavailable; every other failure, including internal ones, is
    // reported as Unauthenticated.
    const auto code = verified.error().code;
    if (code == StatusCode::DeadlineExceeded || code == StatusCode::Unavailable) {
      co_return std::unexpected(
          make_status(StatusCode::Unavailable, "authentication service unavailable"));
    }
    co_return std::unexpected(unauthenticated("authentication failed"));
  }
  Caller caller;
  caller.tenant_id = std::move(verified->tenant_id);
  caller.admin = verified->administrator;
  co_return caller;
}

boost::asio::awaitable<StatusOr<control::CallerContext>> ApiKeyAuthenticator::verify(
    transport::Secret key, CallContext context) {
  if (!plausible_length(key.expose().size())) {
    co_return std::unexpected(unauthenticated("invalid API key"));
  }
  const auto digest = digest_of(key.expose());
  // A hit returns before any channel is opened, so the expiry checks below don't run again; the
  // lifetime given when the entry was stored has to cover them.
  if (auto cached = clients_->cached_identity(digest)) co_return std::move(*cached);

  auto channel = co_await clients_->coordinator();
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  control::VerifyApiKeyRequest message;
  message.api_key = key.expose();
  control::clients::Request<control::VerifyApiKeyRequest> request{std::move(message), {}};
  control::clients::AuthServiceClient client(*channel);
  auto call =
      clients_->rpc(std::move(context), "apiserver.verify_key", std::move(client),
                    &control::clients::AuthServiceClient::verify_api_key, std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->caller || reply->caller->tenant_id.empty()) {
    co_return std::unexpected(unauthenticated("invalid identity"));
  }

  std::uint64_t ttl = cache_ttl_seconds_;
  if (const auto expires = reply->expires_at_unix_seconds; expires != 0) {
    const auto now = clients::unix_seconds();
    // The comparison keeps the unsigned subtraction from wrapping once the expiry has passed. With
    // a configured 300 seconds, a key expiring in 60 is cached for 60, and one that expired 5
    // seconds ago gets 0 and is refused below. An expiry of 0 leaves the configured time
    // unchanged.
    ttl = std::min(ttl, expires > now ? expires - now : 0);
  }
  if (ttl == 0) co_return std::unexpected(unauthenticated("expired API key"));

  auto caller = std::move(*reply->caller);
  clients_->cache_identity(digest, caller, base::saturating_seconds(ttl));
  co_return caller;
}

}  // namespace qor::apiserver::api
