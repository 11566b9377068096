#pragma once
// The agent-session and account configuration files the step-13 tests hand
// to the assembly, in-process and through the server process alike.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qor::ingress::assembly::testing {

inline std::string session_json(const std::string& tenant, const std::vector<std::string>& hosts) {
  return nlohmann::json{{"tenant", tenant},
                        {"agent_type", "assistant"},
                        {"template", "tp"},
                        {"version", "1"},
                        {"allowed_hosts", hosts}}
      .dump();
}

// `db_var` and `admin_env` name the variables holding the database URL and the
// model proxy's admin key.
inline std::string account_json(const std::string& tenant, const std::string& db_var,
                                const std::string& admin_env) {
  return nlohmann::json{{"tenant", tenant},
                        {"developer_scope", "scope"},
                        {"agreement_version", "2024-01"},
                        {"database_url_env", db_var},
                        {"database_allow_plaintext", true},
                        {"litellm",
                         {{"management_url", "https://127.0.0.1:1"},
                          {"api_base", "https://models.example/v1"},
                          {"admin_key_env", admin_env},
                          {"max_budget", 5},
                          {"rpm_limit", 10},
                          {"tpm_limit", 1000}}}}
      .dump();
}

// The agent API with the embedded control plane on the test Redis at
// `redis_url`, its keys under `ns`, and sandboxes that may reach the public
// network.
inline std::string embedded_agent_json(const std::string& redis_url, const std::string& ns) {
  using nlohmann::json;
  return json{{"timeout_seconds", 60},
              {"embedded",
               {{"redis_url", redis_url},
                {"namespace", ns},
                {"sandbox_network",
                 {{"sandbox_cidrs", {"10.88.0.0/16"}},
                  {"internal_cidrs", json::array()},
                  {"public_egress", true},
                  {"egress_allow", json::array()}}}}}}
      .dump();
}

// `account_json` with the model proxy's management API at `management_url`.
inline std::string account_json(const std::string& tenant, const std::string& db_var,
                                const std::string& admin_env, const std::string& management_url) {
  auto account = nlohmann::json::parse(account_json(tenant, db_var, admin_env));
  account["litellm"]["management_url"] = management_url;
  return account.dump();
}

}  // namespace qor::ingress::assembly::testing
