/*
 * Checks lifecycle policies and maps their enums to and from JSON names. Validation runs from the
 * outer policy inwards and returns the first error found, so later rules are not reported until
 * earlier ones hold.
 */
#include "core/lifecycle.hpp"

#include "json/schema.hpp"

namespace qor::core::lifecycle {

namespace {

[[nodiscard]] Result<void> fail(const char* message) {
  return std::unexpected(Error::invalid(message));
}

// One table serves both directions: read_json parses with it and to_string looks names up in it.
const json::Enum<IdleAction>& idle_action_reader() {
  static const json::Enum<IdleAction> reader{
      "IdleAction", {{"delete", IdleAction::Delete}, {"pause", IdleAction::Pause}}};
  return reader;
}

const json::Enum<CheckpointStorage>& storage_reader() {
  static const json::Enum<CheckpointStorage> reader{"CheckpointStorage",
                                                    {{"configured", CheckpointStorage::Configured},
                                                     {"local", CheckpointStorage::Local},
                                                     {"shared", CheckpointStorage::Shared}}};
  return reader;
}

}  // namespace

Result<void> RetentionPolicy::validate() const {
  // A default RetentionPolicy holds Ttl{0} and so fails until a time is set; Forever has nothing
  // to check.
  if (const auto* ttl = std::get_if<Ttl>(&value); ttl && ttl->seconds == 0) {
    return fail("retention TTL must be positive");
  }
  return {};
}

Result<void> PausePolicy::validate() const {
  // Retention goes first, so a zero TTL is reported with its own message even if the timeout is
  // wrong too.
  if (auto r = retention.validate(); !r) return r;
  if (timeout_seconds < 1 || timeout_seconds > 3600) {
    return fail("pause requires positive retention and timeout at most 3600 seconds");
  }
  return {};
}

Result<void> LifecyclePolicy::validate() const {
  if (pause) {
    if (auto r = pause->validate(); !r) return r;
  }
  // An idle timeout of 0 is refused only together with Pause; with Delete it passes.
  if (idle_action == IdleAction::Pause && idle_timeout_seconds == 0) {
    return fail("idle pause requires a positive idle timeout");
  }
  // The maximum needs no check against 0: an initial backoff of at least 1 already exceeds it.
  // Backoffs of 5 and 5 pass, 5 and 3 fail.
  if (restart && (restart->max_attempts < 1 || restart->initial_backoff_seconds < 1 ||
                  restart->initial_backoff_seconds > restart->max_backoff_seconds)) {
    return fail("restart requires attempts and 0 < initial backoff <= maximum backoff");
  }
  return {};
}

std::string_view to_string(IdleAction action) { return idle_action_reader().name_of(action); }
std::string_view to_string(CheckpointStorage storage) { return storage_reader().name_of(storage); }

json::Status read_json(json::Reader& r, IdleAction& out) {
  return idle_action_reader().read(r, out);
}
json::Status read_json(json::Reader& r, CheckpointStorage& out) {
  return storage_reader().read(r, out);
}

}  // namespace qor::core::lifecycle
