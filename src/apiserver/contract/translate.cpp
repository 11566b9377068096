/*
 * Turns the JSON body of a create into the EnvironmentSpec sent to the control plane, and on
 * request the time budget with it. Both entry points read the body through checked_create and hand
 * the result to translate_read, which checks, fills in defaults and builds the spec at the end.
 * The first failing check ends the work, so the order of the checks decides which refusal a client
 * sees. Members are moved out of the request on the way, which makes that order matter for the
 * data too.
 */
#include "apiserver/contract/translate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "apiserver/contract/affinity.hpp"
#include "apiserver/contract/create.hpp"
#include "apiserver/contract/execution.hpp"
#include "apiserver/contract/rootfs.hpp"
#include "apiserver/contract/values.hpp"
#include "control/convert/execution.hpp"
#include "control/convert/runtime_profile.hpp"
#include "core/unicode.hpp"

namespace qor::apiserver::contract {

namespace {

namespace lifecycle = core::lifecycle;

// Used when a request gives 0 for CPU or memory and does not restore a snapshot.
constexpr std::int64_t kDefaultCpuMillis = 1000;
constexpr std::int64_t kDefaultMemoryMiB = 2048;

// One limit: the variable name the exec daemon sees, the value used when the server has none, and
// the server's own variable.
struct ExecdSetting {
  std::string_view key;
  std::string_view fallback;
  std::string_view variable;
};

// The exec daemon's limits and where the server reads its own value of each.
// The two command-watch limits share the ingress's variables, so one setting
// governs both ends of a watch.
constexpr std::array<ExecdSetting, 9> kExecdSettings = {{
    {"EXECD_COMMAND_RESULT_TTL_SECS", "3600", "QOR_EXECD_COMMAND_RESULT_TTL_SECS"},
    {"EXECD_COMMAND_STDOUT_LIMIT_BYTES", "4194304", "QOR_EXECD_COMMAND_STDOUT_LIMIT_BYTES"},
    {"EXECD_COMMAND_STDERR_LIMIT_BYTES", "4194304", "QOR_EXECD_COMMAND_STDERR_LIMIT_BYTES"},
    {"EXECD_COMMAND_REGISTRY_MAX_RECORDS", "4096", "QOR_EXECD_COMMAND_REGISTRY_MAX_RECORDS"},
    {"EXECD_COMMAND_REGISTRY_MAX_BYTES", "268435456", "QOR_EXECD_COMMAND_REGISTRY_MAX_BYTES"},
    {"EXECD_COMMAND_REGISTRY_MEMORY_HIGH_WATERMARK_BYTES", "201326592",
     "QOR_EXECD_COMMAND_REGISTRY_MEMORY_HIGH_WATERMARK_BYTES"},
    {"EXECD_COMMAND_ACTIVITY_HEARTBEAT_SECS", "10", "QOR_EXECD_COMMAND_ACTIVITY_HEARTBEAT_SECS"},
    {"EXECD_COMMAND_WATCH_MAX_SUBSCRIPTIONS", "4096",
     "QOR_COMMAND_WATCH_MAX_SUBSCRIPTIONS_PER_CONNECTION"},
    {"EXECD_COMMAND_WATCH_MAX_FRAME_BYTES", "1048576", "QOR_COMMAND_WATCH_MAX_FRAME_BYTES"},
}};

// Keys the server sets itself or keeps for the exec daemon's secrets.
bool reserved_key(std::string_view key) {
  return key.starts_with("QOR_") || key == "EXECD_HTTP_TOKEN" || key.starts_with("EXECD_TUNNEL_");
}

// An empty name passes, so translate_read fills in its defaults before calling this.
bool valid_name(std::string_view name) {
  return name.size() <= kMaxNameBytes && !core::unicode::has_control(name) &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// Reads an unsigned decimal with at most one leading "+", which from_chars would not take itself.
// "4294967296" is one beyond 32 bits and gives nothing, like "" and "++1".
std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

// The device request of `xpu` ("kind:model:count").
StatusOr<control::DeviceRequest> device_request(std::string_view xpu) {
  // Empty pieces are kept, so "gpu::2" still has three parts and asks for two cards of no
  // particular model, whereas "gpu:2" has two parts and is refused.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = xpu.find(':');
    parts.push_back(xpu.substr(0, colon));
    if (colon == std::string_view::npos) break;
    xpu.remove_prefix(colon + 1);
  }
  if (parts.size() != 3) return std::unexpected(invalid("xpu must be kind:model:count"));
  std::string kind(parts[0]);
  // Folds ASCII letters only, independent of the locale; the model keeps its case.
  std::ranges::transform(kind, kind.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  control::DeviceRequest request;
  if (kind == "gpu") {
    request.kind = control::DeviceKind::Gpu;
  } else if (kind == "npu") {
    request.kind = control::DeviceKind::Npu;
  } else {
    return std::unexpected(invalid("unknown device kind"));
  }
  const auto count = parse_count(parts[2]);
  if (!count || *count == 0) return std::unexpected(invalid("whole-card count required"));
  // With an empty middle piece the model stays as the request's default leaves it.
  if (!parts[1].empty()) request.model = std::string(parts[1]);
  request.count = *count;
  return request;
}

// Whatever is not a Ttl goes out as kForever, so a further kind of retention would need its own
// branch here.
control::RetentionPolicy to_wire(const lifecycle::RetentionPolicy& retention) {
  control::RetentionPolicy out;
  if (const auto* ttl = std::get_if<lifecycle::RetentionPolicy::Ttl>(&retention.value)) {
    out.policy.emplace<control::RetentionPolicy::kTtlSeconds>(ttl->seconds);
  } else {
    out.policy.emplace<control::RetentionPolicy::kForever>(true);
  }
  return out;
}

// Idle handling and pausing; the restart policy is checked later.
StatusOr<lifecycle::LifecyclePolicy> lifecycle_policy(const Create& create) {
  lifecycle::LifecyclePolicy policy;
  // The cast relies on translate_read having refused a negative idle timeout before this call.
  policy.idle_timeout_seconds = static_cast<std::uint64_t>(create.idle_timeout_seconds);
  policy.idle_action = create.idle_action;
  if (create.pause_options) {
    policy.pause = lifecycle::PausePolicy{create.pause_options->retention,
                                          create.pause_options->timeout_seconds,
                                          create.pause_options->storage};
  }
  if (auto valid = policy.validate(); !valid) return std::unexpected(refused(valid.error()));
  return policy;
}

// CPU, memory and disk asked for; a restore keeps the snapshot's CPU and
// memory unless the request names them.
StatusOr<core::Resources> requested_resources(const Create& create, bool restore) {
  // A 0 means "not given". A plain create turns it into 1000 here, while a restore passes the 0
  // on, which leaves the snapshot's own value in place.
  const std::int64_t cpu = create.cpu == 0 && !restore ? kDefaultCpuMillis : create.cpu;
  const std::int64_t memory = create.memory == 0 && !restore ? kDefaultMemoryMiB : create.memory;
  auto cpu_millis = positive(cpu, 1);
  if (!cpu_millis) return std::unexpected(std::move(cpu_millis.error()));
  auto memory_bytes = positive(memory, values::kMiB);
  if (!memory_bytes) return std::unexpected(std::move(memory_bytes.error()));
  // A missing storageMb becomes 0 here; an explicit 0 has already been refused by the caller, so
  // the two are not confused.
  auto disk_bytes = positive(create.storage_mb.value_or(0), values::kMiB);
  if (!disk_bytes) return std::unexpected(std::move(disk_bytes.error()));
  return core::Resources{*cpu_millis, *memory_bytes, *disk_bytes};
}

// Shared checkpoints can only be restored where shared storage is mounted:
// nodes that carry the label with any value but "local".
void require_shared_checkpoint_storage(control::SchedulingPolicy& scheduling) {
  // Without a selector the loop below would have nothing to extend and the requirement would be
  // lost, so an empty one is added first.
  if (scheduling.required_node.empty()) scheduling.required_node.emplace_back();
  for (auto& selector : scheduling.required_node) {
    // Both conditions go into every selector, so none lets a node through without them. Exists
    // keeps out nodes that lack the label, NotIn those whose value is "local".
    selector.expressions.push_back(
        {std::string(kCheckpointStorageLabel), control::LabelOperator::Exists, {}});
    selector.expressions.push_back(
        {std::string(kCheckpointStorageLabel), control::LabelOperator::NotIn, {"local"}});
  }
}

control::LifecyclePolicy to_wire(const lifecycle::LifecyclePolicy& policy) {
  control::LifecyclePolicy out;
  out.idle_timeout_seconds = policy.idle_timeout_seconds;
  // Everything but Pause is sent as Delete.
  out.idle_action = policy.idle_action == lifecycle::IdleAction::Pause
                        ? control::IdleAction::Pause
                        : control::IdleAction::Delete;
  if (policy.restart) {
    out.restart = control::RestartPolicy{policy.restart->max_attempts,
                                         policy.restart->initial_backoff_seconds,
                                         policy.restart->max_backoff_seconds};
  }
  if (policy.pause) {
    // The wire type takes its fields in another order than the policy built in lifecycle_policy:
    // timeout, storage, retention. The storage goes over by number, so both enumerations must keep
    // the same values.
    out.pause = control::PausePolicy{
        policy.pause->timeout_seconds,
        static_cast<control::CheckpointStorage>(static_cast<std::int32_t>(policy.pause->storage)),
        to_wire(policy.pause->retention)};
  }
  return out;
}

}  // namespace

// Builds the variables the server adds to every environment. A limit that is unset, not valid
// UTF-8 or blank falls back to the table's text; any other text is passed on as it stands, without
// a check that it is a number.
std::map<std::string, std::string> environment_additions(const Settings& settings) {
  std::map<std::string, std::string> env;
  env.emplace("EXECD_HTTP_PORT", "5009");
  for (const auto& setting : kExecdSettings) {
    auto value = settings.variable(setting.variable);
    if (!value || core::unicode::is_blank(*value)) value = std::string(setting.fallback);
    env.insert_or_assign(std::string(setting.key), std::move(*value));
  }
  return env;
}

namespace {

// The contract's first two steps: the default profile's check, then the
// body read as a Create. The EnvironmentSpec and the budget are both made
// from it.
StatusOr<Create> checked_create(
    const nlohmann::json& body,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile) {
  // The profile comes first, so an invalid one refuses a create whatever its body holds.
  if (default_profile) {
    if (auto valid = default_profile->validate(); !valid) {
      return std::unexpected(refused(valid.error()));
    }
  }
  return read_create(body);
}

// The rest of the contract, from the caller's check on, over a body already
// read; it consumes `create`.
StatusOr<control::EnvironmentSpec> translate_read(
    Create create, const control::CallerContext& caller,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile,
    const Settings& settings) {
  if (caller.tenant_id.empty()) {
    return std::unexpected(make_status(StatusCode::Unauthenticated, "verified identity required"));
  }

  auto selected = select_rootfs(create, default_profile);
  if (!selected) return std::unexpected(std::move(selected.error()));
  RootfsSelection& selection = *selected;
  const bool restore = selection.snapshot_id.has_value();

  // Only the refusal matters here: the computed budget is dropped, since the spec does not carry
  // it. prepare_create gets the number from timeouts_of.
  if (auto budget =
          resolve_create_timeout(create.create_timeout_seconds, create.schedule_timeout_seconds,
                                 create.init_call_timeout_seconds, settings);
      !budget) {
    return std::unexpected(std::move(budget.error()));
  }
  // The idle timeout is the one value resolve_create_timeout did not see. It has to be refused
  // before lifecycle_policy casts it to unsigned, where -1 would become 18446744073709551615.
  if (create.idle_timeout_seconds < 0 || create.create_timeout_seconds < 0 ||
      create.schedule_timeout_seconds < 0 || create.init_call_timeout_seconds < 0) {
    return std::unexpected(invalid("timeouts cannot be negative"));
  }

  auto lifecycle_read = lifecycle_policy(create);
  if (!lifecycle_read) return std::unexpected(std::move(lifecycle_read.error()));
  lifecycle::LifecyclePolicy& policy = *lifecycle_read;

  // storageMb may be missing but not 0, while a storage limit of 0 is accepted.
  if ((create.storage_mb && *create.storage_mb <= 0) || create.storage_limit_mb < 0) {
    return std::unexpected(invalid("storageMb must be positive"));
  }

  auto requested = requested_resources(create, restore);
  if (!requested) return std::unexpected(std::move(requested.error()));
  const core::Resources& requests = *requested;

  if (create.cpu_limit < 0 || create.mem_limit < 0) {
    return std::unexpected(invalid("limits cannot be negative"));
  }

  // This call takes the affinities and labels out of `create`; the scheduling policy it returns is
  // extended twice more below, by the checkpoint and device steps.
  auto scheduling = affinities(std::move(create.schedule_affinities), std::move(create.labels));
  if (!scheduling) return std::unexpected(std::move(scheduling.error()));

  // Looks at the client's own variables only, so it must run before the server's additions are
  // merged in. Exec daemon limits such as EXECD_COMMAND_RESULT_TTL_SECS are not reserved: a client
  // may send one, but the merge below overwrites it.
  if (std::ranges::any_of(create.env,
                          [](const auto& entry) { return reserved_key(entry.first); })) {
    return std::unexpected(invalid("reserved environment key"));
  }

  if (create.restart_policy) {
    const Restart& restart = *create.restart_policy;
    // Equal backoffs are accepted, so 5 and 5 pass while 5 and 3 are refused. The result is added
    // to a policy whose validate() has already run, which makes this the check the restart values
    // get here.
    if (restart.max_attempts < 1 || restart.initial_backoff_seconds < 1 ||
        restart.max_backoff_seconds < restart.initial_backoff_seconds) {
      return std::unexpected(invalid("invalid restart policy"));
    }
    policy.restart = lifecycle::RestartPolicy{restart.max_attempts, restart.initial_backoff_seconds,
                                              restart.max_backoff_seconds};
  }

  // Has to come before the spec is filled, because it reads the selection whose image is moved out
  // there.
  auto execution = execution_options(create, selection, default_profile, requests);
  if (!execution) return std::unexpected(std::move(execution.error()));

  if (create.pause_options &&
      create.pause_options->storage == lifecycle::CheckpointStorage::Shared) {
    require_shared_checkpoint_storage(*scheduling);
  }

  if (!create.xpu.empty()) {
    auto device = device_request(create.xpu);
    if (!device) return std::unexpected(std::move(device.error()));
    scheduling->devices.push_back(std::move(*device));
  }

  // Both defaults are set before the name check, so generated names go through it as well.
  if (create.name.empty()) create.name = "environment-" + settings.new_uuid();
  if (create.namespace_.empty()) create.namespace_ = "default";
  if (!valid_name(create.name) || !valid_name(create.namespace_)) {
    return std::unexpected(invalid("invalid instance name or namespace"));
  }

  for (auto& [key, value] : environment_additions(settings)) {
    // insert_or_assign rather than insert: the server's value must win over one the client sent
    // under the same key.
    create.env.insert_or_assign(key, std::move(value));
  }

  control::EnvironmentSpec spec;
  // Joined only after the defaults are in, so a create without name and namespace gets
  // "default-environment-" followed by the UUID.
  spec.id = create.namespace_ + "-" + create.name;
  spec.tenant_id = caller.tenant_id;
  spec.image = std::move(selection.image);
  // Copied, not moved, because the runtime profile below needs the same runtime again.
  spec.runtime_class = selection.runtime;
  spec.resources =
      control::Resources{requests.cpu_millis, requests.memory_bytes, requests.disk_bytes};
  spec.priority = 0;
  spec.scheduling = std::move(*scheduling);
  spec.env = std::move(create.env);

  spec.lifecycle = to_wire(policy);

  spec.snapshot_id = std::move(selection.snapshot_id);
  // A restore sends no profile. Otherwise the default is copied, as the original is shared between
  // creates, and the copy takes the selected runtime, plus the request's readonly flag if one was
  // given.
  if (default_profile && !restore) {
    core::runtime_profile::RuntimeProfile profile = *default_profile;
    profile.rootfs.runtime_class = selection.runtime;
    if (selection.rootfs.readonly) profile.rootfs.readonly = *selection.rootfs.readonly;
    spec.runtime_profile = control::convert::runtime_profile::to_wire(std::move(profile));
  }
  spec.execution = control::convert::execution::to_wire(std::move(*execution));
  return spec;
}

}  // namespace

StatusOr<control::EnvironmentSpec> create_spec_with_environment(
    const nlohmann::json& body, const control::CallerContext& caller,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile,
    const Settings& settings) {
  auto read = checked_create(body, default_profile);
  if (!read) return std::unexpected(std::move(read.error()));
  return translate_read(std::move(*read), caller, default_profile, settings);
}

StatusOr<PreparedCreate> prepare_create(
    const nlohmann::json& body, const control::CallerContext& caller,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile,
    const Settings& settings) {
  auto read = checked_create(body, default_profile);
  if (!read) return std::unexpected(std::move(read.error()));
  // Both from the one read. The translation's refusals come first, as when
  // each read the body itself: it checks the budget too, after the caller
  // and the root filesystem.
  auto timeouts = timeouts_of(*read, settings);
  // timeouts_of had to run before this line, which moves `create` away. Its error waits until the
  // translation has passed: a negative timeout from a caller without a tenant is answered with
  // Unauthenticated, not with the timeout refusal.
  auto translated = translate_read(std::move(*read), caller, default_profile, settings);
  if (!translated) return std::unexpected(std::move(translated.error()));
  if (!timeouts) return std::unexpected(std::move(timeouts.error()));
  return PreparedCreate{std::move(*translated), *timeouts};
}

}  // namespace qor::apiserver::contract
