#pragma once
// A published template version: what a sandbox of the template runs (image,
// isolation runtime, environment, resources), its idle policy, mounts, the
// service ports it declares, and how its readiness is checked.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/check.hpp"
#include "agent/core/lifecycle.hpp"
#include "agent/core/mounts.hpp"
#include "agent/core/probes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qor::agent {

enum class Protocol : std::uint8_t { Http, Ws, Ssh };  // "http", "ws", "ssh"

struct Service {
  Protocol protocol = Protocol::Http;
  std::uint16_t port = 0;
  bool operator==(const Service&) const = default;
};

struct Resources {
  std::uint64_t cpu_millis = 0;
  std::uint64_t memory_mib = 0;
  std::optional<std::uint64_t> cpu_limit_millis;
  std::optional<std::uint64_t> memory_limit_mib;

  // `memory_limit_mib` when present, else `memory_mib`.
  std::uint64_t effective_memory_limit_mib() const { return memory_limit_mib.value_or(memory_mib); }
  [[nodiscard]] Check validate() const;
  // An absent limit never equals a present one.
  bool operator==(const Resources&) const = default;
};

struct TemplateVersion {
  std::string name;
  std::string version;
  std::string image;
  std::string isolation_runtime;
  std::map<std::string, std::string> env;
  Resources resources;
  lifecycle::LifecyclePolicy lifecycle;
  std::vector<mounts::Mount> mounts;
  std::vector<Service> service;
  std::optional<std::uint64_t> init_timeout_seconds;
  std::optional<probes::ReadinessProbe> readiness_probe;

  // Identities, env, services, mounts, lifecycle, init timeout, probe,
  // resources, in that order; the first failing rule's text.
  [[nodiscard]] Check validate() const;
  // The mounts rendered for one binding's parameters, in list order.
  [[nodiscard]] std::expected<std::vector<mounts::Mount>, std::string> render_mounts(
      const mounts::Parameters& parameters) const;

  bool operator==(const TemplateVersion&) const = default;
};

std::string_view to_string(Protocol protocol);

json::Status read_json(json::Reader& r, Protocol& out);
json::Status read_json(json::Reader& r, Service& out);
json::Status read_json(json::Reader& r, Resources& out);
json::Status read_json(json::Reader& r, TemplateVersion& out);
// Text reader (refuses repeated keys) and tree reader (a stored record's value).
[[nodiscard]] json::Result<TemplateVersion> read_template_version(std::string_view text);
[[nodiscard]] json::Result<TemplateVersion> template_version_from_value(
    const nlohmann::json& value);

void write_json(json::TextWriter& w, const Service& service);
void write_json(json::TextWriter& w, const Resources& resources);
void write_json(json::TextWriter& w, const TemplateVersion& tv);
// Compact text, members in declared order, defaults omitted as the JSON form says.
std::string to_text(const TemplateVersion& tv);
nlohmann::json to_value(const Service& service);
nlohmann::json to_value(const Resources& resources);
nlohmann::json to_value(const TemplateVersion& tv);

// Whether an environment variable of a template holds a secret, by its name:
// one of its words (split at "_", "-" and ".", any case) is SECRET, PASSWORD,
// PASSWD, TOKEN, KEY, APIKEY, CREDENTIAL(S) or PRIVATE. That covers the
// download-signing secret and keys the system or the workload reads.
[[nodiscard]] bool secret_variable(std::string_view name);
// What a read answer shows in place of a secret variable's value.
inline constexpr std::string_view kWithheldValue = "(withheld)";
// `to_value` for read answers: the same members, with the value of every
// secret variable replaced by kWithheldValue.
nlohmann::json to_public_value(const TemplateVersion& tv);
// The first secret variable (by name) whose value is kWithheldValue: a
// template read back and published again carries the mask, not the secret,
// and must not be stored as if it were one.
[[nodiscard]] std::optional<std::string> withheld_variable(const TemplateVersion& tv);

}  // namespace qor::agent
