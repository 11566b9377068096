#pragma once
// Shared helpers of the create contract tests: a fixed environment (variables
// and generated names), a caller, and short forms of the outcomes.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "apiserver/contract/create.hpp"
#include "apiserver/contract/settings.hpp"
#include "apiserver/contract/status.hpp"
#include "apiserver/contract/timeouts.hpp"
#include "apiserver/contract/translate.hpp"
#include "control/messages/all.hpp"
#include "core/runtime_profile.hpp"

namespace qor::apiserver::contract::testing {

using nlohmann::json;

// The server's variables as a test sets them; nothing else is visible.
struct FakeEnvironment {
  std::map<std::string, std::string, std::less<>> variables;
  std::string uuid = "00000000-0000-4000-8000-000000000000";

  Settings settings() const {
    return Settings{
        [this](std::string_view name) -> std::optional<std::string> {
          auto it = variables.find(name);
          if (it == variables.end()) return std::nullopt;
          return it->second;
        },
        [this] { return uuid; },
    };
  }
};

// The budget and the scheduling timeout of a create body, read as
// prepare_create reads it: the body first, then its timeouts.
inline StatusOr<CreateTimeouts> create_timeouts(const json& body, const Settings& settings) {
  auto create = read_create(body);
  if (!create) return std::unexpected(std::move(create.error()));
  return timeouts_of(*create, settings);
}

// A local root filesystem profile with an erofs bootstrap.
inline core::runtime_profile::RuntimeProfile local_profile() {
  return core::runtime_profile::RuntimeProfile{
      .rootfs = {.runtime_class = "kata", .type = "local", .path = "/var/lib/rootfs"},
      .bootstrap = {.type = "erofs",
                    .root = "/var/lib/rootfs",
                    .target = "/opt/boot",
                    .entrypoint = {"/opt/boot/bin/init"}},
      .env = {{"PATH", "/usr/bin"}},
  };
}

inline control::CallerContext tenant(std::string id = "tenant-a") {
  return control::CallerContext{std::move(id), false};
}

// "" on success, else the refusal's message; a code other than `code` fails
// the test.
template <class T>
std::string refusal(const StatusOr<T>& result, StatusCode code = StatusCode::InvalidArgument) {
  if (result) return "";
  EXPECT_EQ(result.error().code, code) << result.error().message;
  EXPECT_TRUE(result.error().details.empty());
  EXPECT_TRUE(result.error().metadata.empty());
  return result.error().message;
}

// The translation of `body` for tenant-a without a default profile.
inline StatusOr<control::EnvironmentSpec> translate(const json& body,
                                                    const FakeEnvironment& env = {}) {
  return create_spec_with_environment(body, tenant(), std::nullopt, env.settings());
}

inline std::string refusal_of(const json& body, const FakeEnvironment& env = {}) {
  return refusal(translate(body, env));
}

// An image body with extra members.
inline json with_image(json members = json::object()) {
  members["image"] = "registry.example/app:1";
  return members;
}

}  // namespace qor::apiserver::contract::testing
