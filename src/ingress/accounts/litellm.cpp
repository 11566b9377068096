#include "ingress/accounts/litellm.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "base/web_url.hpp"
#include "ingress/accounts/token.hpp"

namespace qor::ingress::accounts::providers {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

bool success(unsigned status) { return status >= 200 && status <= 299; }

// An amount of a key object; nullopt when it is missing or unusable.
std::optional<double> amount(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value == 0 ? 0.0 : value;  // minus zero counts as zero
}

bool has_model_group(const json& key_object) {
  auto models = key_object.find("models");
  if (models == key_object.end() || !models->is_array()) return false;
  for (const auto& m : *models) {
    if (m.is_string() && m.get_ref<const std::string&>() == kAllProxyModels) return true;
  }
  return false;
}

bool has_alias(const json& key_object, std::string_view alias) {
  auto it = key_object.find("key_alias");
  return it != key_object.end() && it->is_string() && it->get_ref<const std::string&>() == alias;
}

}  // namespace

bool key_in_order(const json& key_object, std::string_view alias) {
  return key_object.is_object() && has_model_group(key_object) && has_alias(key_object, alias);
}

ModelQuota quota_of(const json& key_object) {
  ModelQuota q;
  std::optional<double> total;
  std::optional<double> used;
  if (key_object.is_object()) {
    total = amount(key_object, "max_budget");
    used = amount(key_object, "spend");
  }
  q.total = total ? *total : -1.0;
  q.used = used ? *used : -1.0;
  if (total && used) {
    q.balance = std::round((*total - *used) * 1000000.0) / 1000000.0;
    if (q.balance == 0) q.balance = 0.0;
    q.low_balance = *total > 0 && *used >= 0.9 * *total;
    q.exhausted = q.balance <= 0;
  }
  if (key_object.is_object()) {
    if (auto d = key_object.find("budget_duration"); d != key_object.end() && d->is_string()) {
      q.reset_period = d->get<std::string>();
    }
    if (auto r = key_object.find("budget_reset_at");
        !q.reset_period.empty() && r != key_object.end() && r->is_string()) {
      q.reset_at = r->get<std::string>();
    }
  }
  return q;
}

Result<std::shared_ptr<LiteLlm>> LiteLlm::create(ModelConfig config) {
  const char* key = std::getenv(config.admin_key_env.c_str());
  if (key == nullptr || !base::utf8::is_valid(key)) return std::unexpected(Error::Configuration);
  return with_key(std::move(config), transport::Secret(key));
}

Result<std::shared_ptr<LiteLlm>> LiteLlm::with_key(ModelConfig config,
                                                   transport::Secret admin_key) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  // The key travels in a header value: visible ASCII only, so it can never
  // end the header or start another.
  if (admin_key.empty() || !base::graphic_ascii(admin_key.expose())) {
    return std::unexpected(Error::Configuration);
  }
  auto url = base::parse_web_url(config.management_url);
  if (!url) return std::unexpected(Error::Configuration);
  auto http = make_client();
  if (!http) return std::unexpected(http.error());
  std::shared_ptr<LiteLlm> out(new LiteLlm());
  out->origin_ = origin_of(*url);
  out->base_path_ = url->path;
  while (!out->base_path_.empty() && out->base_path_.back() == '/') out->base_path_.pop_back();
  out->config_ = std::move(config);
  out->admin_key_ = std::move(admin_key);
  out->http_ = std::move(*http);
  return out;
}

asio::awaitable<net::stream::StreamResult<Answer>> LiteLlm::call(http::verb method,
                                                                 std::string path_and_query,
                                                                 std::optional<json> body,
                                                                 AnswerBody answer_body) {
  net::http1::ClientRequest request{method, base_path_ + path_and_query, 11};
  request.set(http::field::host, origin_.authority());
  request.set(http::field::authorization, "Bearer " + admin_key_.expose());
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = body->dump();
  }
  auto answer = co_await send(http_, origin_, std::move(request), outage_, answer_body);
  if (answer && (answer->status == 401 || answer->status == 403)) {
    log_refusal(*outage_, origin_, answer->status, "authentication refused (management key)");
  } else if (answer && answer->status >= 500) {
    log_refusal(*outage_, origin_, answer->status, "provider unavailable");
  }
  co_return answer;
}

asio::awaitable<Result<std::optional<json>>> LiteLlm::user_info(const std::string& user_id) {
  std::string target = "/user/info?user_id=";
  base::append_form_urlencoded(target, user_id);
  auto answer = co_await call(http::verb::get, std::move(target), std::nullopt);
  if (!answer) co_return std::unexpected(Error::Unavailable);
  if (answer->status == 404) co_return std::optional<json>();
  if (!success(answer->status)) co_return std::unexpected(Error::Unavailable);
  auto body = json_response(*answer);
  if (!body) co_return std::unexpected(body.error());
  json user = *body;
  if (body->is_object()) {
    if (auto it = body->find("user_info"); it != body->end()) user = *it;
  }
  // The user's id sits in the user object, or else beside it in the answer.
  const json* id = nullptr;
  if (user.is_object() && user.contains("user_id")) {
    id = &user["user_id"];
  } else if (body->is_object() && body->contains("user_id")) {
    id = &(*body)["user_id"];
  }
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != user_id) {
    co_return std::unexpected(Error::Unavailable);
  }
  co_return std::optional<json>(std::move(user));
}

asio::awaitable<Result<std::optional<json>>> LiteLlm::key_info(const std::string& user_id,
                                                               const transport::Secret& key) {
  // The digest stands in for the key: the key itself never leaves in a URL.
  std::string target = "/key/info?key=" + digest(key.expose());
  auto answer = co_await call(http::verb::get, std::move(target), std::nullopt);
  if (!answer) co_return std::unexpected(Error::Unavailable);
  if (answer->status == 404) co_return std::optional<json>();
  if (!success(answer->status)) co_return std::unexpected(Error::Unavailable);
  auto body = json_response(*answer);
  if (!body) co_return std::unexpected(body.error());
  if (!body->is_object()) co_return std::unexpected(Error::Forbidden);
  auto info = body->find("info");
  if (info == body->end() || !info->is_object()) co_return std::unexpected(Error::Forbidden);
  auto owner = info->find("user_id");
  if (owner == info->end() || !owner->is_string() ||
      owner->get_ref<const std::string&>() != user_id) {
    co_return std::unexpected(Error::Forbidden);
  }
  if (auto blocked = info->find("blocked"); blocked != info->end() && *blocked == true) {
    co_return std::unexpected(Error::Forbidden);
  }
  co_return std::optional<json>(*info);
}

asio::awaitable<Status> LiteLlm::user(const std::string& user_id) {
  auto found = co_await user_info(user_id);
  if (!found) co_return std::unexpected(found.error());
  if (*found) co_return Status{};
  // Arguments are named before the await: GCC 12 cannot copy a string
  // literal's array into the coroutine frame.
  std::string path = "/user/new";
  json body{{"user_id", user_id}, {"user_role", "internal_user"}, {"auto_create_key", false}};
  auto created =
      co_await call(http::verb::post, std::move(path), std::move(body), AnswerBody::Skip);
  if (!created || (!success(created->status) && created->status != 409)) {
    co_return std::unexpected(Error::Unavailable);
  }
  auto again = co_await user_info(user_id);
  if (!again) co_return std::unexpected(again.error());
  if (!*again) co_return std::unexpected(Error::Unavailable);
  co_return Status{};
}

asio::awaitable<Status> LiteLlm::ensure(std::string user_id, transport::Secret key,
                                        std::string alias) {
  auto found = co_await key_info(user_id, key);
  if (!found) co_return std::unexpected(found.error());
  if (*found) {
    if (key_in_order(**found, alias)) co_return Status{};
    json repair{{"key", digest(key.expose())}};
    if (!has_model_group(**found)) repair["models"] = json::array({kAllProxyModels});
    if (!has_alias(**found, alias)) repair["key_alias"] = alias;
    std::string path = "/key/update";
    auto repaired =
        co_await call(http::verb::post, std::move(path), std::move(repair), AnswerBody::Skip);
    if (!repaired || !success(repaired->status)) co_return std::unexpected(Error::Unavailable);
  } else {
    if (auto made = co_await user(user_id); !made) co_return made;
    json generate{{"key", key.expose()},
                  {"user_id", user_id},
                  {"key_alias", alias},
                  {"key_type", "llm_api"},
                  {"models", json::array({kAllProxyModels})},
                  {"max_budget", config_.max_budget},
                  {"budget_duration",
                   config_.budget_duration ? json(*config_.budget_duration) : json(nullptr)},
                  {"rpm_limit", config_.rpm_limit},
                  {"tpm_limit", config_.tpm_limit}};
    std::string path = "/key/generate";
    auto generated =
        co_await call(http::verb::post, std::move(path), std::move(generate), AnswerBody::Skip);
    if (!generated || !success(generated->status)) co_return std::unexpected(Error::Unavailable);
  }
  auto again = co_await key_info(user_id, key);
  if (!again) co_return std::unexpected(again.error());
  if (!*again || !key_in_order(**again, alias)) co_return std::unexpected(Error::Unavailable);
  co_return Status{};
}

asio::awaitable<Result<QuotaResponse>> LiteLlm::quota(std::string user_id, transport::Secret key) {
  auto found = co_await key_info(user_id, key);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(Error::Unavailable);
  QuotaResponse response;
  response.quota = quota_of(**found);
  co_return response;
}

}  // namespace qor::ingress::accounts::providers
