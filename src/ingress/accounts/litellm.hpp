#pragma once
// The model-key provider: makes the LiteLLM proxy know each user's model key
// (with the configured budget and limits) and reads the key's spend, through
// the LiteLLM management API. Keeps no state between calls.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ingress/accounts/config.hpp"
#include "ingress/accounts/messages.hpp"
#include "ingress/accounts/providers.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::accounts::providers {

// Shared; callable from any thread.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // Makes sure the proxy knows `key` for the user, with the models and alias
  // it must have; an existing key keeps its budget and limits.
  virtual boost::asio::awaitable<Status> ensure(std::string user_id, transport::Secret key,
                                                std::string alias) = 0;
  // The user's budget as the proxy reports it for the key.
  virtual boost::asio::awaitable<Result<QuotaResponse>> quota(std::string user_id,
                                                              transport::Secret key) = 0;
};

inline constexpr std::string_view kAllProxyModels = "all-proxy-models";

class LiteLlm final : public ModelProvider {
 public:
  // Reads the administrator key from the variable `admin_key_env` names
  // (unset or not UTF-8: Configuration), then as with_key.
  [[nodiscard]] static Result<std::shared_ptr<LiteLlm>> create(ModelConfig config);
  // Validates the section; an empty key is Configuration. No network call.
  [[nodiscard]] static Result<std::shared_ptr<LiteLlm>> with_key(ModelConfig config,
                                                                 transport::Secret admin_key);

  boost::asio::awaitable<Status> ensure(std::string user_id, transport::Secret key,
                                        std::string alias) override;
  boost::asio::awaitable<Result<QuotaResponse>> quota(std::string user_id,
                                                      transport::Secret key) override;

  // The user object, or none when the proxy does not know the user.
  boost::asio::awaitable<Result<std::optional<nlohmann::json>>> user_info(
      const std::string& user_id);
  // The key object, or none when the proxy does not know the key. A key of
  // another user, without a user, or blocked is Forbidden.
  boost::asio::awaitable<Result<std::optional<nlohmann::json>>> key_info(
      const std::string& user_id, const transport::Secret& key);

 private:
  LiteLlm() = default;
  boost::asio::awaitable<net::stream::StreamResult<Answer>> call(
      boost::beast::http::verb method, std::string path_and_query,
      std::optional<nlohmann::json> body, AnswerBody answer_body = AnswerBody::Read);
  // Makes sure the proxy knows the user.
  boost::asio::awaitable<Status> user(const std::string& user_id);

  ModelConfig config_;
  transport::Secret admin_key_;
  net::http1::Origin origin_;
  std::string base_path_;  // management_url's path without trailing "/"
  std::shared_ptr<net::http1::Client> http_;
  std::shared_ptr<observability::Outage> outage_ =
      peer_outage("account service", "litellm.management_url of QOR_ACCOUNT_CONFIG");
};

// The budget of a key object: amounts from `max_budget` and `spend` (numbers,
// or strings holding decimal numbers; finite and not negative, else -1), the
// balance rounded to six decimals, the two flags and the reset fields.
[[nodiscard]] ModelQuota quota_of(const nlohmann::json& key_object);

// Whether a key object lists the proxy's model group and carries the alias.
[[nodiscard]] bool key_in_order(const nlohmann::json& key_object, std::string_view alias);

}  // namespace qor::ingress::accounts::providers
