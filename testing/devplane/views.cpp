// The development control plane's scheduling queue and tenant key
// administration: keys created here are verified by AuthService/VerifyApiKey
// at once, next to those of the key table.

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>

#include "testing/devplane/plane_impl.hpp"

namespace qor::testing {

namespace {

// Keys listed per page when the caller names no size, and at most.
constexpr std::uint32_t kDefaultKeyPage = 100;
constexpr std::uint32_t kMaxKeyPage = 1000;

std::string digest(const std::string& secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data());
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

std::uint64_t unix_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

grpc::Status administrators_only(const pb::CallerContext& caller) {
  if (!caller.administrator()) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "administrator required");
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status DevPlane::Impl::verify_any_key(const pb::VerifyApiKeyRequest& req,
                                            pb::VerifyApiKeyResponse* out) {
  if (!req.api_key().empty()) {
    std::lock_guard lock(keys_mu_);
    if (auto id = key_by_digest_.find(digest(req.api_key())); id != key_by_digest_.end()) {
      const auto& key = tenant_keys_.at(id->second);
      if (key.expires_at_unix_seconds != 0 && key.expires_at_unix_seconds <= unix_seconds_now()) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid API key");
      }
      out->mutable_caller()->set_tenant_id(key.tenant_id);
      out->mutable_caller()->set_administrator(false);
      out->set_expires_at_unix_seconds(key.expires_at_unix_seconds);
      return grpc::Status::OK;
    }
  }
  return verify_api_key(req, out);
}

grpc::Status DevPlane::Impl::scheduling_queue(const pb::GetSchedulingQueueRequest&,
                                              pb::GetSchedulingQueueResponse* out) {
  std::lock_guard lock(mu_);
  std::lock_guard keys(keys_mu_);
  const auto now = millis_now();
  std::map<std::string, std::uint64_t> still;
  for (const auto& [id, record] : environments_) {
    if (record.state() != pb::ENVIRONMENT_STATE_PENDING) continue;
    // The plane keeps no enqueue time of its own: the first read that sees
    // the environment waiting stands for it.
    auto seen = queue_seen_.find(id);
    const auto enqueued = seen == queue_seen_.end() ? now : seen->second;
    still.emplace(id, enqueued);
    auto* item = out->add_environments();
    *item->mutable_spec() = record.spec();
    item->set_enqueue_time_millis(enqueued);
  }
  queue_seen_ = std::move(still);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::create_tenant_key(const pb::CreateTenantKeyRequest& req,
                                               pb::CreateTenantKeyResponse* out) {
  if (auto allowed = administrators_only(req.caller()); !allowed.ok()) return allowed;
  if (req.tenant_id().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "tenant id required");
  }
  std::array<unsigned char, 24> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "no randomness for a key");
  }
  std::string secret = "qor_dev_";
  for (unsigned char b : random) secret += fmt::format("{:02x}", b);

  std::lock_guard lock(keys_mu_);
  const std::string id = fmt::format("key-{:06}", ++key_counter_);
  TenantKeyEntry entry{req.tenant_id(), req.expires_at_unix_seconds(), digest(secret)};
  key_by_digest_[entry.secret_digest] = id;
  tenant_keys_[id] = std::move(entry);
  auto* key = out->mutable_key();
  key->set_id(id);
  key->set_tenant_id(req.tenant_id());
  key->set_expires_at_unix_seconds(req.expires_at_unix_seconds());
  out->set_api_key(secret);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::list_tenant_keys(const pb::ListTenantKeysRequest& req,
                                              pb::ListTenantKeysResponse* out) {
  if (auto allowed = administrators_only(req.caller()); !allowed.ok()) return allowed;
  const std::uint32_t size =
      req.page_size() == 0 ? kDefaultKeyPage : std::min(req.page_size(), kMaxKeyPage);
  std::lock_guard lock(keys_mu_);
  // The page token is the id of the last key of the previous page.
  auto it =
      req.page_token().empty() ? tenant_keys_.begin() : tenant_keys_.upper_bound(req.page_token());
  for (; it != tenant_keys_.end(); ++it) {
    if (!req.tenant_id().empty() && it->second.tenant_id != req.tenant_id()) continue;
    if (static_cast<std::uint32_t>(out->keys_size()) == size) {
      out->set_next_page_token(out->keys(out->keys_size() - 1).id());
      break;
    }
    auto* key = out->add_keys();
    key->set_id(it->first);
    key->set_tenant_id(it->second.tenant_id);
    key->set_expires_at_unix_seconds(it->second.expires_at_unix_seconds);
  }
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::revoke_tenant_key(const pb::RevokeTenantKeyRequest& req,
                                               pb::RevokeTenantKeyResponse*) {
  if (auto allowed = administrators_only(req.caller()); !allowed.ok()) return allowed;
  std::lock_guard lock(keys_mu_);
  auto it = tenant_keys_.find(req.key_id());
  if (it == tenant_keys_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "key not found");
  key_by_digest_.erase(it->second.secret_digest);
  tenant_keys_.erase(it);
  return grpc::Status::OK;
}

// ---- service forwarders --------------------------------------------------------

grpc::Status CoordinatorServiceImpl::GetSchedulingQueue(grpc::ServerContext*,
                                                        const pb::GetSchedulingQueueRequest* req,
                                                        pb::GetSchedulingQueueResponse* out) {
  return plane_->scheduling_queue(*req, out);
}

grpc::Status CredentialServiceImpl::CreateTenantKey(grpc::ServerContext*,
                                                    const pb::CreateTenantKeyRequest* req,
                                                    pb::CreateTenantKeyResponse* out) {
  return plane_->create_tenant_key(*req, out);
}

grpc::Status CredentialServiceImpl::ListTenantKeys(grpc::ServerContext*,
                                                   const pb::ListTenantKeysRequest* req,
                                                   pb::ListTenantKeysResponse* out) {
  return plane_->list_tenant_keys(*req, out);
}

grpc::Status CredentialServiceImpl::RevokeTenantKey(grpc::ServerContext*,
                                                    const pb::RevokeTenantKeyRequest* req,
                                                    pb::RevokeTenantKeyResponse* out) {
  return plane_->revoke_tenant_key(*req, out);
}

}  // namespace qor::testing
