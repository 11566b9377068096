/*
 * Derives the execution spec from a template version and checks it, and translates environment
 * errors for the agent side. Validation first reuses the template's own rules by copying the spec
 * into a temporary TemplateVersion, then adds the mount and process rules that apply only to a
 * spec. The Environment base class supplies describe on top of get and refuses list, so an
 * implementation overrides these two only when it can offer more.
 */
#include "agent/activator/environment.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qor::agent::activator {

namespace {

// Returns a view into the argument, so the text must outlive the result. Blank text gives an empty
// view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Absolute, NUL-free, and no component exactly "..".
bool environment_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || has_nul(path)) return false;
  std::size_t start = 1;
  // The bound includes path.size() so that an empty last component is handled too. For "/a/.." the
  // components are "a" and "..", and the second is refused; "/a..b" passes because only an exact
  // match counts.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Leaves entrypoint, working_dir and user empty, which validate demands of a spec that inherits
// the image process.
ExecutionSpec ExecutionSpec::from_template(const TemplateVersion& tv) {
  ExecutionSpec spec;
  spec.image = tv.image;
  spec.isolation_runtime = tv.isolation_runtime;
  spec.env = tv.env;
  spec.service = tv.service;
  spec.mounts = tv.mounts;
  spec.resources = tv.resources;
  spec.lifecycle = tv.lifecycle;
  spec.readiness_probe = tv.readiness_probe;
  spec.init_timeout_seconds = tv.init_timeout_seconds;
  spec.inherit_image_process = true;
  return spec;
}

// The temporary gets a fixed name and version because a spec carries neither. A field added to
// both types must be copied here as well as in from_template, or the template rules will check its
// default value instead.
Check ExecutionSpec::validate() const {
  TemplateVersion tv;
  tv.name = "execution";
  tv.version = "1";
  tv.image = image;
  tv.isolation_runtime = isolation_runtime;
  tv.env = env;
  tv.resources = resources;
  tv.lifecycle = lifecycle;
  tv.mounts = mounts;
  tv.service = service;
  tv.init_timeout_seconds = init_timeout_seconds;
  tv.readiness_probe = readiness_probe;
  if (auto ok = tv.validate(); !ok) return ok;
  for (const auto& mount : mounts) {
    if (auto ok = mount.validate_options(); !ok) return ok;
    if (auto ok = mounts::absolute_path(mount.host_path); !ok) return ok;
  }
  if (inherit_image_process) {
    // An override together with inheritance is an error, not silently ignored.
    if (!entrypoint.empty() || !working_dir.empty() || user.has_value()) {
      return fail("image process inheritance cannot include startup overrides");
    }
    return {};
  }
  if (!entrypoint.empty()) {
    // Only the executable must be non-blank; later arguments may be empty, but none may hold a
    // NUL. An empty entrypoint skips both checks.
    const bool bad_first = trim(entrypoint.front()).empty();
    const bool any_nul =
        std::any_of(entrypoint.begin(), entrypoint.end(), [](const auto& a) { return has_nul(a); });
    if (bad_first || any_nul)
      return fail("entrypoint requires a nonempty executable and NUL-free argv");
  }
  // An empty working_dir fails here as well, since the path check needs a leading slash.
  if (!environment_path(working_dir)) {
    return fail("working_dir must be an absolute environment path without parent traversal");
  }
  if (user && (trim(*user).empty() || has_nul(*user))) return fail("invalid process user");
  return {};
}

std::string_view to_string(EnvironmentState state) {
  switch (state) {
    case EnvironmentState::Pending:
      return "Pending";
    case EnvironmentState::Running:
      return "Running";
    case EnvironmentState::Pausing:
      return "Pausing";
    case EnvironmentState::Paused:
      return "Paused";
    case EnvironmentState::Starting:
      return "Starting";
    case EnvironmentState::Failed:
      return "Failed";
    case EnvironmentState::Deleted:
      return "Deleted";
  }
  return "Unknown";
}

// NotFound drops its message, so all errors of that kind compare equal under the defaulted
// operator==.
EnvironmentError::EnvironmentError(Kind kind, std::string message)
    : kind_(kind), message_(kind == Kind::NotFound ? std::string() : std::move(message)) {}

namespace {
std::string_view kind_name(EnvironmentError::Kind kind) {
  using K = EnvironmentError::Kind;
  switch (kind) {
    case K::NotFound:
      return "NotFound";
    case K::Invalid:
      return "Invalid";
    case K::Unsupported:
      return "Unsupported";
    case K::Conflict:
      return "Conflict";
    case K::Unavailable:
      return "Unavailable";
    case K::OutcomeUnknown:
      return "OutcomeUnknown";
  }
  // A value outside the enumerators is named Unavailable, in line with the fallback in
  // to_agent_error.
  return "Unavailable";
}
}  // namespace

std::string EnvironmentError::display() const {
  if (kind_ == Kind::NotFound) return "NotFound";
  return fmt::format("{}({})", kind_name(kind_), error::quote(message_));
}

Error EnvironmentError::to_agent_error() const {
  using K = EnvironmentError::Kind;
  switch (kind_) {
    case K::NotFound:
      return Error::not_found();
    case K::Invalid:
      return Error(ErrorKind::Invalid, message_);
    case K::Unsupported:
      return Error(ErrorKind::Unsupported, message_);
    case K::Conflict:
      return Error(ErrorKind::Conflict, message_);
    case K::Unavailable:
      return Error(ErrorKind::Unavailable, message_);
    case K::OutcomeUnknown:
      return Error(ErrorKind::OutcomeUnknown, message_);
  }
  return Error(ErrorKind::Unavailable, message_);
}

// Passes an error through and keeps absence as an empty optional, so callers can tell a missing
// environment from a failed lookup.
boost::asio::awaitable<EnvironmentResult<std::optional<EnvironmentDescription>>>
Environment::describe(std::string tenant, std::string id) {
  auto got = co_await get(std::move(tenant), std::move(id));
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::optional<EnvironmentDescription> out;
  if (got->has_value()) {
    out.emplace();
    out->observation = std::move(**got);
  }
  co_return out;
}

boost::asio::awaitable<EnvironmentResult<std::vector<EnvironmentDescription>>> Environment::list() {
  co_return std::unexpected(EnvironmentError::unsupported("Environment directory unavailable"));
}

}  // namespace qor::agent::activator
