#pragma once
// What happens to an idle environment, how a pause is carried out and how long
// its checkpoint is kept, and how a failed runtime is restarted.

#include <cstdint>
#include <optional>
#include <variant>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace qor::core::lifecycle {

// Member order matters: the protocol carries the position (counted from 0).
enum class IdleAction : std::uint8_t { Delete, Pause };                     // "delete", "pause"
enum class CheckpointStorage : std::uint8_t { Configured, Local, Shared };  // JSON: lower case

// How long a paused environment's checkpoint is retained.
struct RetentionPolicy {
  struct Ttl {
    std::uint64_t seconds = 0;
    bool operator==(const Ttl&) const = default;
  };
  struct Forever {
    bool operator==(const Forever&) const = default;
  };
  std::variant<Ttl, Forever> value = Ttl{};

  static RetentionPolicy ttl(std::uint64_t seconds) { return {Ttl{seconds}}; }
  static RetentionPolicy forever() { return {Forever{}}; }

  // Ttl(0) fails with "retention TTL must be positive".
  [[nodiscard]] Result<void> validate() const;

  bool operator==(const RetentionPolicy&) const = default;
};

struct PausePolicy {
  RetentionPolicy retention;
  std::uint64_t timeout_seconds = 0;  // time allowed for the pause: 1 to 3600
  CheckpointStorage storage = CheckpointStorage::Configured;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const PausePolicy&) const = default;
};

struct RestartPolicy {
  std::uint32_t max_attempts = 0;
  std::uint64_t initial_backoff_seconds = 0;
  std::uint64_t max_backoff_seconds = 0;

  bool operator==(const RestartPolicy&) const = default;
};

struct LifecyclePolicy {
  std::uint64_t idle_timeout_seconds = 0;  // idle time after which `idle_action` applies
  std::optional<RestartPolicy> restart;
  IdleAction idle_action = IdleAction::Delete;
  std::optional<PausePolicy> pause;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const LifecyclePolicy&) const = default;
};

std::string_view to_string(IdleAction action);
std::string_view to_string(CheckpointStorage storage);

// A member name as a string, or a one-member object {"name": null}.
[[nodiscard]] json::Status read_json(json::Reader& r, IdleAction& out);
[[nodiscard]] json::Status read_json(json::Reader& r, CheckpointStorage& out);

}  // namespace qor::core::lifecycle
