#pragma once
// What the activator needs of the side that runs environments: the execution
// spec derived from a template version, the create request and observation
// records, the error of every environment call, and the abstract
// `Environment` the activator calls. The API server implements it in process;
// this library never sees its headers.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/check.hpp"
#include "agent/core/error.hpp"
#include "agent/core/lifecycle.hpp"
#include "agent/core/mounts.hpp"
#include "agent/core/probes.hpp"
#include "agent/core/template_version.hpp"

namespace qor::agent::activator {

// Everything an environment needs to start the agent of one binding.
struct ExecutionSpec {
  std::string image;
  std::string isolation_runtime;
  std::map<std::string, std::string> env;
  std::vector<Service> service;
  std::vector<mounts::Mount> mounts;  // rendered (no placeholders) once activated
  Resources resources;
  lifecycle::LifecyclePolicy lifecycle;
  std::optional<probes::ReadinessProbe> readiness_probe;
  std::optional<std::uint64_t> init_timeout_seconds;
  std::vector<std::string> entrypoint;  // empty: the image's own
  std::string working_dir;              // empty: the image's own
  std::optional<std::string> user;
  bool inherit_image_process = true;

  // The template's runtime fields with unrendered mounts, inheriting the
  // image process; its name and version are not carried.
  static ExecutionSpec from_template(const TemplateVersion& tv);

  // The template rules, then every mount's options and absolute host path,
  // then the process overrides; the first failing rule's text.
  [[nodiscard]] Check validate() const;

  bool operator==(const ExecutionSpec&) const = default;
};

struct CreateEnvironment {
  ExecutionSpec spec;
  std::optional<std::uint64_t> deadline_ms;  // the caller's own, never exceeded
  std::string id;                            // "qor-" + binding generation
  std::string tenant;
};

enum class EnvironmentState : std::uint8_t {
  Pending,
  Running,
  Pausing,
  Paused,
  Starting,
  Failed,
  Deleted,
};

std::string_view to_string(EnvironmentState state);

struct EnvironmentObservation {
  std::string id;
  std::string tenant;
  EnvironmentState state = EnvironmentState::Pending;
  bool ready = false;  // true exactly when Running, in every observation built here
  bool operator==(const EnvironmentObservation&) const = default;
};

struct EnvironmentDescription {
  EnvironmentObservation observation;
  bool operator==(const EnvironmentDescription&) const = default;
};

class EnvironmentError {
 public:
  // Same order as the agent error kinds they convert into.
  enum class Kind : std::uint8_t {
    NotFound,
    Invalid,
    Unsupported,
    Conflict,
    Unavailable,
    OutcomeUnknown
  };

  EnvironmentError(Kind kind, std::string message);
  static EnvironmentError not_found() { return {Kind::NotFound, {}}; }
  static EnvironmentError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static EnvironmentError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static EnvironmentError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static EnvironmentError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static EnvironmentError outcome_unknown(std::string m) {
    return {Kind::OutcomeUnknown, std::move(m)};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // `NotFound` bare; otherwise `Kind("message")` with the agent error's quoting.
  std::string display() const;
  // The agent error kind of the same name with the same message.
  Error to_agent_error() const;

  bool operator==(const EnvironmentError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

inline std::ostream& operator<<(std::ostream& os, const EnvironmentError& e) {
  return os << e.display();
}

template <class T>
using EnvironmentResult = std::expected<T, EnvironmentError>;
using EnvironmentStatus = std::expected<void, EnvironmentError>;

// The environment side as the activator sees it. Shared by reference and
// called from many tasks at once.
class Environment {
 public:
  virtual ~Environment() = default;

  // Default: `get`, with the observation as a description without details.
  virtual boost::asio::awaitable<EnvironmentResult<std::optional<EnvironmentDescription>>> describe(
      std::string tenant, std::string id);
  // Default: Unsupported "Environment directory unavailable".
  virtual boost::asio::awaitable<EnvironmentResult<std::vector<EnvironmentDescription>>> list();
  // Whether this side can run the spec.
  [[nodiscard]] virtual EnvironmentStatus validate_execution(const ExecutionSpec& spec) const = 0;
  // Repeating a create of one tenant and id never makes a second environment.
  virtual boost::asio::awaitable<EnvironmentResult<EnvironmentObservation>> create(
      const CreateEnvironment& request) = 0;
  // nullopt when the environment does not exist.
  virtual boost::asio::awaitable<EnvironmentResult<std::optional<EnvironmentObservation>>> get(
      std::string tenant, std::string id) = 0;
  // Repeating a delete of one tenant and id is one deletion.
  virtual boost::asio::awaitable<EnvironmentResult<EnvironmentObservation>> remove(
      std::string tenant, std::string id) = 0;
};

}  // namespace qor::agent::activator
