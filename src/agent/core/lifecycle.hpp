#pragma once
// What becomes of a binding's idle sandbox: after how long, deleted or paused,
// and for a pause its time limit, checkpoint retention and storage class.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "agent/core/check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qor::agent::lifecycle {

enum class IdleAction : std::uint8_t { Delete, Pause };                     // "delete", "pause"
enum class CheckpointStorage : std::uint8_t { Configured, Local, Shared };  // lower case names

struct RetentionPolicy {
  struct Ttl {
    std::uint64_t ttl_seconds = 0;
    bool operator==(const Ttl&) const = default;
  };
  struct Forever {
    bool operator==(const Forever&) const = default;
  };
  std::variant<Ttl, Forever> value = Ttl{90000};

  static RetentionPolicy ttl(std::uint64_t seconds) { return {Ttl{seconds}}; }
  static RetentionPolicy forever() { return {Forever{}}; }
  bool operator==(const RetentionPolicy&) const = default;
};

struct PausePolicy {
  RetentionPolicy retention;  // Ttl of 90000 seconds unless given
  std::uint64_t timeout_seconds = 300;
  CheckpointStorage storage = CheckpointStorage::Configured;
  bool operator==(const PausePolicy&) const = default;
};

struct LifecyclePolicy {
  std::uint64_t idle_timeout_seconds = 0;  // 0: no idle timeout
  IdleAction idle_action = IdleAction::Delete;
  std::optional<PausePolicy> pause;

  // 0, "delete" and no pause policy (whatever a present pause policy holds).
  bool is_default() const;
  [[nodiscard]] Check validate() const;
  bool operator==(const LifecyclePolicy&) const = default;
};

std::string_view to_string(IdleAction action);
std::string_view to_string(CheckpointStorage storage);

// Readers (text and tree alike through the reader kit).
json::Status read_json(json::Reader& r, IdleAction& out);
json::Status read_json(json::Reader& r, CheckpointStorage& out);
json::Status read_json(json::Reader& r, RetentionPolicy& out);
json::Status read_json(json::Reader& r, PausePolicy& out);
json::Status read_json(json::Reader& r, LifecyclePolicy& out);
[[nodiscard]] json::Result<LifecyclePolicy> read_lifecycle(std::string_view text);
[[nodiscard]] json::Result<LifecyclePolicy> lifecycle_from_value(const nlohmann::json& value);

// Text writers: compact, keys in declared order, "pause" only when present.
void write_json(json::TextWriter& w, const RetentionPolicy& retention);
void write_json(json::TextWriter& w, const PausePolicy& pause);
void write_json(json::TextWriter& w, const LifecyclePolicy& policy);
std::string to_text(const LifecyclePolicy& policy);

// Tree writers.
nlohmann::json to_value(CheckpointStorage storage);
nlohmann::json to_value(const RetentionPolicy& retention);
nlohmann::json to_value(const PausePolicy& pause);
nlohmann::json to_value(const LifecyclePolicy& policy);

}  // namespace qor::agent::lifecycle
