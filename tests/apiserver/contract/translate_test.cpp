// The whole translation: rule order, defaults, names, resources, the
// environment additions, checkpoint placement, accelerators and the runtime
// profile.

#include "apiserver/contract/translate.hpp"

#include <gtest/gtest.h>

#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

using core::runtime_profile::RuntimeProfile;

// Checks how a create body, a caller, an optional default runtime profile and the server settings
// become an EnvironmentSpec, and which refusal wins when several rules are broken. Simple cases go
// through translate or refusal_of, usually with a body from with_image; tests that vary the caller
// or the profile call create_spec_with_environment or prepare_create themselves. This map holds
// the entries a spec's env gets when neither the body nor the server settings supply others. Two
// tests compare a whole env with it, so adding or changing an entry means updating it here.
const std::map<std::string, std::string> kDefaultAdditions = {
    {"EXECD_HTTP_PORT", "5009"},
    {"EXECD_COMMAND_RESULT_TTL_SECS", "3600"},
    {"EXECD_COMMAND_STDOUT_LIMIT_BYTES", "4194304"},
    {"EXECD_COMMAND_STDERR_LIMIT_BYTES", "4194304"},
    {"EXECD_COMMAND_REGISTRY_MAX_RECORDS", "4096"},
    {"EXECD_COMMAND_REGISTRY_MAX_BYTES", "268435456"},
    {"EXECD_COMMAND_REGISTRY_MEMORY_HIGH_WATERMARK_BYTES", "201326592"},
    {"EXECD_COMMAND_ACTIVITY_HEARTBEAT_SECS", "10"},
    {"EXECD_COMMAND_WATCH_MAX_SUBSCRIPTIONS", "4096"},
    {"EXECD_COMMAND_WATCH_MAX_FRAME_BYTES", "1048576"},
};

// The id joins the namespace "default" and a generated name, "environment-" plus a UUID, which the
// fixture fixes to a constant so that the whole id can be compared.
TEST(Translate, ImageOnlyBodyGetsEveryDefault) {
  auto spec = translate({{"image", " registry.example/app:1 "}});
  ASSERT_TRUE(spec) << spec.error().message;
  EXPECT_EQ(spec->id, "default-environment-00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(spec->tenant_id, "tenant-a");
  // The image is trimmed here, while the rootfs source checked at the end of this test keeps the
  // spaces exactly as sent.
  EXPECT_EQ(spec->image, "registry.example/app:1");
  EXPECT_EQ(spec->runtime_class, "runsc");
  // 2147483648 bytes is 2048 MiB; the execution limits below default to the same amounts.
  EXPECT_EQ(spec->resources, (control::Resources{1000, 2147483648, 0}));
  EXPECT_EQ(spec->priority, 0);
  EXPECT_EQ(spec->scheduling, control::SchedulingPolicy{});
  EXPECT_EQ(spec->env, kDefaultAdditions);
  ASSERT_TRUE(spec->lifecycle);
  EXPECT_EQ(spec->lifecycle->idle_action, control::IdleAction::Delete);
  EXPECT_FALSE(spec->lifecycle->restart);
  EXPECT_FALSE(spec->lifecycle->pause);
  EXPECT_FALSE(spec->snapshot_id);
  EXPECT_FALSE(spec->runtime_profile);
  ASSERT_TRUE(spec->execution);
  EXPECT_EQ(spec->execution->init_timeout_seconds, 30U);
  EXPECT_EQ(spec->execution->limits, (control::ResourceLimits{1000, 2147483648, 0}));
  // Must hold before the dereference below. There, std::get throws if the source is any
  // alternative other than an image.
  ASSERT_TRUE(spec->execution->rootfs);
  EXPECT_EQ(std::get<control::StorageSource::kImage>(spec->execution->rootfs->source->source),
            " registry.example/app:1 ");
}

TEST(Translate, GeneratedNamesAreFreshVersionFourUuids) {
  FakeEnvironment env;
  // Combines the fake variable lookup with the process's own UUID generator, so names are really
  // generated while the variables stay under the test's control.
  const Settings real{env.settings().variable, process_settings().new_uuid};
  auto first = create_spec_with_environment(with_image(), tenant(), std::nullopt, real);
  auto second = create_spec_with_environment(with_image(), tenant(), std::nullopt, real);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  const std::string prefix = "default-environment-";
  ASSERT_TRUE(first->id.starts_with(prefix));
  const std::string uuid = first->id.substr(prefix.size());
  // 32 hex digits and 4 hyphens. Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, which
  // makes it the version digit.
  EXPECT_EQ(uuid.size(), 36U);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

// Each body breaks its own rule and every later one it can: the first rule in
// the fixed order decides.
TEST(Translate, FirstFailingRuleInOrderDecides) {
  // Neighbouring rows often share a broken member, which links them into one order: storageMb 0
  // loses to a negative idle timeout, then wins over cpu -1, which in turn wins over cpu_limit -1.
  // A new rule needs a row that breaks it together with the rule before it, and one with the rule
  // after it. Rows that break a single rule pin just its message; 8589934593 is one MiB above the
  // largest accepted amount.
  const std::pair<json, std::string> cases[] = {
      {{{"name", 5}, {"image", 1}}, "invalid create request"},
      {{{"cpu", -1}, {"createTimeoutSeconds", 30}}, "image required"},
      {with_image({{"createTimeoutSeconds", 30}, {"idleTimeoutSeconds", -1}}),
       "create budget must reserve at least 30 seconds beyond scheduling"},
      {with_image({{"idleTimeoutSeconds", -1}, {"storageMb", 0}}), "timeouts cannot be negative"},
      {with_image({{"idleAction", "pause"}, {"storageMb", 0}}),
       "invalid request: idle pause requires a positive idle timeout"},
      {with_image({{"pauseOptions", {{"timeoutSeconds", 0}}}, {"storageMb", 0}}),
       "invalid request: pause requires positive retention and timeout at most 3600 seconds"},
      {with_image({{"pauseOptions", {{"retention", {"ttl", 0}}}}}),
       "invalid request: retention TTL must be positive"},
      {with_image({{"storageMb", 0}, {"cpu", -1}}), "storageMb must be positive"},
      {with_image({{"storage_limit_mb", -1}, {"cpu", -1}}), "storageMb must be positive"},
      {with_image({{"cpu", -1}, {"cpu_limit", -1}}), "invalid resource amount"},
      {with_image({{"memory", 8589934593}}), "invalid resource amount"},
      {with_image({{"storageMb", 8589934593}}), "invalid resource amount"},
      {with_image({{"cpu_limit", -1}, {"scheduleAffinities", {{{"kind", 5}}}}}),
       "limits cannot be negative"},
      {with_image({{"mem_limit", -1}}), "limits cannot be negative"},
      {with_image({{"scheduleAffinities", {{{"kind", 5}}}}, {"env", {{"QOR_X", "1"}}}}),
       "invalid affinity"},
      {with_image({{"env", {{"QOR_X", "1"}}}, {"restartPolicy", {0, 1, 1}}}),
       "reserved environment key"},
      {with_image({{"restartPolicy", {0, 1, 1}}, {"ports", {"0"}}}), "invalid restart policy"},
      {with_image({{"ports", {"0"}}, {"xpu", "gpu"}}), "invalid forwarded port"},
      {with_image({{"xpu", "gpu"}, {"name", "a/b"}}), "xpu must be kind:model:count"},
      {with_image({{"name", "a/b"}}), "invalid instance name or namespace"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(refusal_of(body), message) << body.dump();
  }
}

// The body is read before the caller is checked, so an unreadable body is reported as such even
// without a tenant. Once the body can be read, the missing tenant gives Unauthenticated, a
// different status and not merely a different text.
TEST(Translate, CallerWithoutTenantIsUnauthenticatedOnlyForReadableBodies) {
  EXPECT_EQ(refusal(create_spec_with_environment(json("text"), tenant(""), std::nullopt)),
            "invalid create request");
  EXPECT_EQ(refusal(create_spec_with_environment(with_image(), tenant(""), std::nullopt),
                    StatusCode::Unauthenticated),
            "verified identity required");
}

// The profile is validated before the body is read: plain text and a valid body get the same
// profile refusal.
TEST(Translate, MisconfiguredDefaultProfileRefusesEveryCreate) {
  RuntimeProfile broken = local_profile();
  broken.bootstrap.target = "relative";
  for (const json& body : {json("text"), with_image()}) {
    EXPECT_EQ(refusal(create_spec_with_environment(body, tenant(), broken)),
              "invalid request: runtime profile requires one matching local/EROFS or OCI image "
              "source, an absolute target and an entrypoint beneath it");
  }
}

TEST(Translate, ResourceAmountsAndDefaults) {
  // 8589934592 MiB is 2^33 * 2^20 = 2^53 bytes, the last accepted amount; the rule order table
  // refuses one MiB more.
  auto largest = translate(with_image({{"memory", 8589934592}}));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->resources->memory_bytes, std::uint64_t{1} << 53);

  // cpu is carried over unchanged, while memory and storage are given in MiB and shifted left by
  // 20 to become bytes.
  auto sized = translate(with_image({{"cpu", 250}, {"memory", 512}, {"storageMb", 10}}));
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->resources, (control::Resources{250, 512ULL << 20, 10ULL << 20}));

  // A snapshot restore keeps unset amounts at 0 and gets no runtime profile.
  auto restore =
      create_spec_with_environment({{"snapshotId", "  snap-1 "}}, tenant(), local_profile());
  // A snapshot stands in for the image, so the body passes without one, and image and runtime
  // class stay empty instead of defaulting to "runsc". The snapshot id is trimmed.
  ASSERT_TRUE(restore) << restore.error().message;
  EXPECT_EQ(restore->resources, (control::Resources{0, 0, 0}));
  EXPECT_EQ(restore->snapshot_id, "snap-1");
  EXPECT_EQ(restore->image, "");
  EXPECT_EQ(restore->runtime_class, "");
  EXPECT_FALSE(restore->runtime_profile);
}

TEST(Translate, ReservedEnvironmentKeys) {
  // The match is case-sensitive, so "qor_token" passes. EXECD_HTTP_TOKEN is compared as a whole
  // name, since one more letter makes it acceptable, and EXECD_TUNNEL without a suffix is free to
  // use.
  const std::pair<std::string, bool> keys[] = {
      {"QOR_TOKEN", true},        {"EXECD_HTTP_TOKEN", true},   {"EXECD_TUNNEL_KEY", true},
      {"qor_token", false},       {"EXECD_HTTP_TOKENS", false}, {"EXECD_TUNNEL", false},
      {"EXECD_HTTP_PORT", false},
  };
  for (const auto& [key, reserved] : keys) {
    EXPECT_EQ(refusal_of(with_image({{"env", {{key, "v"}}}})),
              reserved ? "reserved environment key" : "")
        << key;
  }
  // EXECD_HTTP_PORT is not reserved, so the body is accepted, but the server's value replaces the
  // caller's. Unrelated keys such as APP pass through untouched.
  auto spec = translate(with_image({{"env", {{"EXECD_HTTP_PORT", "1"}, {"APP", "x"}}}}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->env.at("EXECD_HTTP_PORT"), "5009");
  EXPECT_EQ(spec->env.at("APP"), "x");
}

TEST(Translate, RestartPolicy) {
  // The first two values must be at least 1 and the second may not exceed the third: 5 against 5
  // is accepted, 6 against 5 is not.
  const std::pair<json, bool> cases[] = {
      {{1, 5, 5}, true},
      {{0, 5, 5}, false},
      {{1, 0, 5}, false},
      {{1, 6, 5}, false},
  };
  for (const auto& [restart, ok] : cases) {
    EXPECT_EQ(refusal_of(with_image({{"restartPolicy", restart}})),
              ok ? "" : "invalid restart policy")
        << restart.dump();
  }
  // Three different numbers, so that a mix-up in their order would show; the accepted row above
  // repeats 5 and could not reveal it.
  auto spec = translate(with_image({{"restartPolicy", {3, 1, 10}}}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->lifecycle->restart, (control::RestartPolicy{3, 1, 10}));
}

TEST(Translate, AcceleratorRequest) {
  // The text must split into exactly three parts, then the kind is checked, then the count.
  // Nothing is trimmed, so " gpu" is an unknown kind. 4294967296 is 2^32, one more than an
  // unsigned 32-bit count can hold.
  const std::pair<std::string, std::string> refused[] = {
      {"gpu:a100", "xpu must be kind:model:count"},
      {"gpu:a:1:2", "xpu must be kind:model:count"},
      {"tpu:x:1", "unknown device kind"},
      {"gpu:a100:0", "whole-card count required"},
      {"gpu:a100:two", "whole-card count required"},
      {"gpu:a100:", "whole-card count required"},
      {"gpu:a100:4294967296", "whole-card count required"},
      {" gpu:a100:1", "unknown device kind"},
  };
  for (const auto& [xpu, message] : refused) {
    EXPECT_EQ(refusal_of(with_image({{"xpu", xpu}})), message) << xpu;
  }
  // The kind ignores case and the count may carry a plus sign.
  auto gpu = translate(with_image({{"xpu", "GPU:h100:+2"}}));
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->scheduling->devices,
            (std::vector<control::DeviceRequest>{{control::DeviceKind::Gpu, "h100", 2}}));
  // An empty model is allowed and becomes nullopt, whereas an empty count is refused above.
  auto npu = translate(with_image({{"xpu", "npu::1"}}));
  ASSERT_TRUE(npu);
  EXPECT_EQ(npu->scheduling->devices,
            (std::vector<control::DeviceRequest>{{control::DeviceKind::Npu, std::nullopt, 1}}));
}

TEST(Translate, NamesAndNamespaces) {
  // Both slashes and control characters are refused, including U+0085, which lies outside ASCII.
  // The length limit applies to the name and not to the joined id: 256 characters pass although
  // "default-" makes the id longer.
  const std::pair<json, std::string> cases[] = {
      {{{"name", "a/b"}}, "invalid instance name or namespace"},
      {{{"name", "a\\b"}}, "invalid instance name or namespace"},
      {{{"namespace", "t\x01"}}, "invalid instance name or namespace"},
      {{{"name", "x\u0085y"}}, "invalid instance name or namespace"},
      {{{"name", std::string(257, 'n')}}, "invalid instance name or namespace"},
      {{{"name", std::string(256, 'n')}}, ""},
  };
  for (const auto& [members, message] : cases) {
    EXPECT_EQ(refusal_of(with_image(members)), message) << members.dump();
  }
  // Spaces inside and around a name are kept, so the id is "team", a hyphen and the name exactly
  // as sent.
  auto spaced = translate(with_image({{"name", " my env "}, {"namespace", "team"}}));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->id, "team- my env ");
}

TEST(Translate, ExecDaemonSettingsComeFromTheServerEnvironmentAtEachCreate) {
  FakeEnvironment env;
  // A value that is set is copied as it stands, spaces included, while a blank one counts as unset
  // and leaves the default of 4194304 in place.
  env.variables["QOR_EXECD_COMMAND_RESULT_TTL_SECS"] = " 60 ";
  env.variables["QOR_EXECD_COMMAND_STDOUT_LIMIT_BYTES"] = "   ";
  env.variables["QOR_COMMAND_WATCH_MAX_FRAME_BYTES"] = "2048";
  env.variables["QOR_EXECD_COMMAND_WATCH_MAX_FRAME_BYTES"] = "1";  // not the variable read
  auto spec = translate(with_image(), env);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->env.at("EXECD_COMMAND_RESULT_TTL_SECS"), " 60 ");
  EXPECT_EQ(spec->env.at("EXECD_COMMAND_STDOUT_LIMIT_BYTES"), "4194304");
  EXPECT_EQ(spec->env.at("EXECD_COMMAND_WATCH_MAX_FRAME_BYTES"), "2048");

  // The same env object without its variables must give the plain defaults again; values
  // remembered from the first create would fail here.
  env.variables.clear();
  auto again = translate(with_image(), env);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->env, kDefaultAdditions);
}

TEST(Translate, SharedCheckpointsRequireLabelledNodes) {
  // Shared storage needs the label to exist and its value to differ from "local". The two
  // requirements are compared as a vector, so their order matters, and both belong to a single
  // node term.
  const control::LabelRequirement exists{
      "QOR_CHECKPOINT_STORAGE", control::LabelOperator::Exists, {}};
  const control::LabelRequirement not_local{
      "QOR_CHECKPOINT_STORAGE", control::LabelOperator::NotIn, {"local"}};
  auto spec = translate(with_image({{"pauseOptions", {{"storage", "shared"}}}}));
  ASSERT_TRUE(spec) << spec.error().message;
  ASSERT_EQ(spec->scheduling->required_node.size(), 1U);
  EXPECT_EQ(spec->scheduling->required_node[0].expressions,
            (std::vector<control::LabelRequirement>{exists, not_local}));
  // The body sets just the storage, so the rest are defaults: a pause timeout of 300 seconds and a
  // retention of 90000 seconds, which is 25 hours.
  ASSERT_TRUE(spec->lifecycle->pause);
  EXPECT_EQ(spec->lifecycle->pause->storage, control::CheckpointStorage::Shared);
  EXPECT_EQ(spec->lifecycle->pause->timeout_seconds, 300U);
  EXPECT_EQ(
      std::get<control::RetentionPolicy::kTtlSeconds>(spec->lifecycle->pause->retention->policy),
      90000U);

  // Local checkpoints put no requirement on the node, even though a pause is configured.
  auto local = translate(with_image({{"pauseOptions", {{"storage", "local"}}}}));
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->scheduling->required_node.empty());

  // An idle action of pause is refused without a positive idle timeout, which is why 600 is part
  // of this body. Retention of kind "forever" selects another alternative of the policy than the
  // TTL read above.
  auto forever = translate(with_image({{"pauseOptions", {{"retention", {{"kind", "forever"}}}}},
                                       {"idleAction", "pause"},
                                       {"idleTimeoutSeconds", 600}}));
  ASSERT_TRUE(forever);
  EXPECT_EQ(forever->lifecycle->idle_action, control::IdleAction::Pause);
  EXPECT_EQ(forever->lifecycle->idle_timeout_seconds, 600U);
  EXPECT_TRUE(
      std::get<control::RetentionPolicy::kForever>(forever->lifecycle->pause->retention->policy));
}

TEST(Translate, DefaultProfileIsBoundWithTheSelectedRuntimeAndReadOnlyFlag) {
  // With a default profile even an empty body is accepted; without one it would be refused with
  // "image required". The runtime class is then "kata" instead of "runsc".
  auto plain = create_spec_with_environment(json::object(), tenant(), local_profile());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->runtime_class, "kata");
  EXPECT_EQ(plain->image, "");
  ASSERT_TRUE(plain->runtime_profile);
  EXPECT_EQ(plain->runtime_profile->rootfs->runtime_class, "kata");
  EXPECT_FALSE(plain->runtime_profile->rootfs->readonly);
  EXPECT_EQ(plain->runtime_profile->env, (control::StringMap{{"PATH", "/usr/bin"}}));

  // The runtime chosen in the body overrides the default in both the spec and the bound profile,
  // and the two must agree. The read-only flag likewise has to reach the profile's rootfs and the
  // execution's rootfs.
  auto chosen = create_spec_with_environment(
      {{"image", "img"}, {"rootfs", {{"runtime", "gvisor"}, {"readonly", true}}}}, tenant(),
      local_profile());
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->runtime_class, "gvisor");
  EXPECT_EQ(chosen->runtime_profile->rootfs->runtime_class, "gvisor");
  EXPECT_TRUE(chosen->runtime_profile->rootfs->readonly);
  EXPECT_TRUE(chosen->execution->rootfs->readonly);
}

TEST(Translate, PreparedCreateCarriesTheBudget) {
  // Scheduling of 100 gives a budget of 100 + 30 + 30 = 160. The temporary FakeEnvironment lives
  // until the end of this statement, which covers the whole call.
  auto prepared = prepare_create(with_image({{"scheduleTimeoutSeconds", 100}}), tenant(),
                                 std::nullopt, FakeEnvironment{}.settings());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->timeouts, (CreateTimeouts{160, 100}));
  EXPECT_EQ(prepared->spec.runtime_class, "runsc");
  EXPECT_EQ(refusal(prepare_create(json::object(), tenant(), std::nullopt)), "image required");
}

// prepare_create reads the body once for the EnvironmentSpec and the budget;
// what it answers is what the two give each on its own read, refusals in the
// same order: the profile, the read, the caller, then the budget.
TEST(Translate, PreparedCreateAnswersAsTheSpecAndTheBudgetApart) {
  // An empty entrypoint breaks the profile in another way than the relative target used earlier,
  // yet gives the same message.
  core::runtime_profile::RuntimeProfile broken = local_profile();
  broken.bootstrap.entrypoint.clear();
  // Each value is valid alone, but 40 is below 20 + 30 = 50, so nothing except the budget rule
  // fails.
  const json bad_budget =
      with_image({{"createTimeoutSeconds", 40}, {"scheduleTimeoutSeconds", 20}});
  struct Case {
    std::string_view what;
    json body;
    control::CallerContext caller;
    std::optional<core::runtime_profile::RuntimeProfile> profile;
    std::string_view refused;  // empty: accepted
  };
  const Case cases[] = {
      {"accepted", with_image({{"scheduleTimeoutSeconds", 100}}), tenant(), std::nullopt, ""},
      {"accepted over a profile", json::object(), tenant(), local_profile(), ""},
      {"a broken profile before a broken body", json("text"), tenant(), broken,
       "invalid request: runtime profile requires one matching local/EROFS or OCI image "
       "source, an absolute target and an entrypoint beneath it"},
      {"a body that is no object", json("text"), tenant(), std::nullopt, "invalid create request"},
      {"no caller before the budget", bad_budget, control::CallerContext{}, std::nullopt,
       "verified identity required"},
      {"the budget", bad_budget, tenant(), std::nullopt,
       "create budget must reserve at least 30 seconds beyond scheduling"},
      {"a rule after the budget", with_image({{"storageMb", 0}}), tenant(), std::nullopt,
       "storageMb must be positive"},
  };
  const FakeEnvironment env;
  for (const auto& c : cases) {
    const auto prepared = prepare_create(c.body, c.caller, c.profile, env.settings());
    const auto translated =
        create_spec_with_environment(c.body, c.caller, c.profile, env.settings());
    const auto timeouts = create_timeouts(c.body, env.settings());
    // Success must coincide exactly: prepare_create may accept only what both separate calls
    // accept. This also makes the error() reads below valid, since a refusal here means that at
    // least one of the two was refused.
    ASSERT_EQ(prepared.has_value(), translated.has_value() && timeouts.has_value()) << c.what;
    EXPECT_EQ(prepared ? "" : prepared.error().message, c.refused) << c.what;
    if (!prepared) {
      // The translation's error takes precedence, and the budget's is used only if the translation
      // succeeded. For the row without a caller both calls fail, and the identity refusal has to
      // win.
      const auto& first = translated ? timeouts.error() : translated.error();
      EXPECT_EQ(prepared.error().message, first.message) << c.what;
      EXPECT_EQ(prepared.error().code, first.code) << c.what;
      continue;
    }
    // Reached only for accepted rows, where all three results hold a value.
    EXPECT_EQ(prepared->spec, *translated) << c.what;
    EXPECT_EQ(prepared->timeouts, *timeouts) << c.what;
  }
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
