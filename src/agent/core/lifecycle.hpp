#pragma once
// What becomes of a binding's idle sandbox: after how long, deleted or paused,
// and for a pause its time limit, checkpoint retention and storage class.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "agent/core/check.hpp"
#include "core/lifecycle.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qor::agent::lifecycle {

// The environments' own vocabulary: one type per concept on both sides. A
// binding's policy has no restart: the readers below refuse a "restart" key
// like any other unknown key, so a policy read here never holds one, and the
// writers leave it out.
using core::lifecycle::CheckpointStorage;
using core::lifecycle::IdleAction;
using core::lifecycle::LifecyclePolicy;
using core::lifecycle::PausePolicy;
using core::lifecycle::read_json;
using core::lifecycle::RetentionPolicy;
using core::lifecycle::to_string;

// What a binding's pause policy holds where its JSON leaves a field out: a
// retention TTL of 90000 seconds, 300 seconds for the pause, the configured
// checkpoint storage.
PausePolicy default_pause();

// A binding's policy: an idle timeout of 0 means none. Whether it is the
// default one: 0, "delete" and no pause policy (whatever a present pause
// policy holds).
bool is_default(const LifecyclePolicy& policy);
// A binding's own rules, in order: the idle timeout within the public API's
// signed range, a positive idle timeout for "pause", a present pause policy's
// timeout of 1 to 3600 seconds and a positive retention TTL. Not the
// environment's LifecyclePolicy::validate, whose rules and texts differ.
[[nodiscard]] Check validate(const LifecyclePolicy& policy);

// Readers (text and tree alike through the reader kit); a pause policy's
// absent fields take default_pause()'s.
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
