/*
 * Checks a template version, reads and writes its JSON forms, renders its mounts and masks its
 * secret variables. Reading does not validate, so validate() is a separate step for the caller,
 * and so is withheld_variable(), which finds a mask that came back in place of a secret. The text
 * and tree writers follow the same rules on which members to omit and must change together.
 * to_public_value() builds on the tree form and differs from it only in the values under "env".
 */
#include "agent/core/template_version.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "agent/core/identity.hpp"
#include "json/schema.hpp"

namespace qor::agent {
namespace {

// One table serves both directions, read_json and to_string, so a protocol added here is read and
// written under the same name. As a function-local static it is built on first use and does not
// depend on the initialisation order of other files.
const json::Enum<Protocol>& protocol_reader() {
  static const json::Enum<Protocol> reader{
      "Protocol", {{"http", Protocol::Http}, {"ws", Protocol::Ws}, {"ssh", Protocol::Ssh}}};
  return reader;
}

// Names a template may not set in its env. The comparison in validate() is exact, so case matters.
constexpr std::string_view kReserved[] = {"QOR_RUNTIME_ID",           "EXECD_HTTP_PORT",
                                          "EXECD_HTTP_ONLY",          "EXECD_HTTP_TOKEN",
                                          "QOR_ENVIRONMENT_ID",       "QOR_AGENT_EXECUTION_HASH",
                                          "QOR_OWNERSHIP_GENERATION", "QOR_IMAGE_PROCESS_CONFIG"};

}  // namespace

std::string_view to_string(Protocol protocol) { return protocol_reader().name_of(protocol); }

Check Resources::validate() const {
  if (cpu_millis == 0 || memory_mib == 0) return fail("cpu_millis and memory_mib must be positive");
  // An absent CPU limit is not compared at all. An absent memory limit falls back to the request,
  // so the comparison is then of equal values and passes. With memory_mib 512 and memory_limit_mib
  // 256, 256 < 512 is refused.
  if ((cpu_limit_millis && *cpu_limit_millis < cpu_millis) ||
      effective_memory_limit_mib() < memory_mib) {
    return fail("resource limits must not be below requests");
  }
  // A MiB is 2^20 bytes, so 2^44 MiB is 2^64 bytes, one more than 64 bits hold; 2^44 - 1 is the
  // largest limit accepted. The request needs no test of its own, as it is already known not to
  // exceed the limit.
  if (effective_memory_limit_mib() >= (std::uint64_t{1} << 44)) {
    return fail("memory limit exceeds representable byte count");
  }
  return {};
}

Check TemplateVersion::validate() const {
  if (auto c = identifier(name, "name"); !c) return c;
  if (auto c = identifier(version, "version"); !c) return c;
  if (auto c = identifier(image, "image"); !c) return c;
  if (auto c = identifier(isolation_runtime, "isolation_runtime"); !c) return c;
  for (const auto& [key, value] : env) {
    // An environment entry has the form NAME=value and ends at a NUL, so "=" in a name or a NUL in
    // either part would change what the process sees. The message leaves out the name, which may
    // itself hold the NUL.
    if (key.empty() || key.find('\0') != std::string::npos || key.find('=') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return fail("invalid environment variable");
    }
    for (auto reserved : kReserved) {
      if (key == reserved) return fail(key + " is reserved for the platform");
    }
  }
  std::set<std::pair<Protocol, std::uint16_t>> declared;
  for (const auto& s : service) {
    // The set holds pairs, so http and ws may share port 8080, while http on 8080 listed twice is
    // refused. emplace reports the repeat through its second member.
    if (s.port == 0 || !declared.emplace(s.protocol, s.port).second) {
      return fail("service ports must be nonzero and protocol/port pairs unique");
    }
  }
  if (auto c = mounts::validate_mounts(mounts); !c) return c;
  if (auto c = lifecycle::validate(lifecycle); !c) return c;
  // Both bounds are accepted, and an absent timeout skips the rule. A present 0 is refused and
  // does not stand for "no timeout".
  if (init_timeout_seconds && (*init_timeout_seconds < 1 || *init_timeout_seconds > 86400)) {
    return fail("init_timeout_seconds must be between 1 and 86400");
  }
  if (readiness_probe) {
    if (auto c = readiness_probe->validate(); !c) return c;
  }
  return resources.validate();
}

std::expected<std::vector<mounts::Mount>, std::string> TemplateVersion::render_mounts(
    const mounts::Parameters& parameters) const {
  // Both checks have to pass before the loop, since render_validated is the step that follows
  // validation. They run on each call, so rendering does not depend on an earlier validate().
  if (auto c = mounts::validate_parameters(parameters); !c) return std::unexpected(c.error());
  if (auto c = mounts::validate_mounts(mounts); !c) return std::unexpected(c.error());
  std::vector<mounts::Mount> out;
  out.reserve(mounts.size());
  for (const auto& m : mounts) {
    auto rendered = m.render_validated(parameters);
    // One mount that fails ends the whole call; the mounts already rendered are dropped, so a
    // caller gets the full list or an error.
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    out.push_back(std::move(*rendered));
  }
  return out;
}

json::Status read_json(json::Reader& r, Protocol& out) { return protocol_reader().read(r, out); }

json::Status read_json(json::Reader& r, Service& out) {
  static const json::Struct<Service> reader{
      "Service",
      json::UnknownKeys::Refuse,
      {json::required("protocol", &Service::protocol), json::required("port", &Service::port)}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, Resources& out) {
  using R = Resources;
  static const json::Struct<R> reader{
      "Resources",
      json::UnknownKeys::Refuse,
      {json::required("cpu_millis", &R::cpu_millis), json::required("memory_mib", &R::memory_mib),
       json::member("cpu_limit_millis", json::Presence::Defaulted, &R::cpu_limit_millis,
                    json::nullable()),
       json::member("memory_limit_mib", json::Presence::Defaulted, &R::memory_limit_mib,
                    json::nullable())}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, TemplateVersion& out) {
  using T = TemplateVersion;
  // Named: the policy's type is the environments', whose namespace holds no
  // reader of a binding's form for argument-dependent lookup to find.
  static const auto policy = [](json::Reader& in, lifecycle::LifecyclePolicy& to) {
    return lifecycle::read_json(in, to);
  };
  static const json::Struct<T> reader{
      "TemplateVersion",
      json::UnknownKeys::Refuse,
      {json::required("name", &T::name), json::required("version", &T::version),
       json::required("image", &T::image),
       json::required("isolation_runtime", &T::isolation_runtime), json::defaulted("env", &T::env),
       json::required("resources", &T::resources),
       json::defaulted("lifecycle", &T::lifecycle, policy), json::defaulted("mounts", &T::mounts),
       json::defaulted("service", &T::service),
       json::member("init_timeout_seconds", json::Presence::Defaulted, &T::init_timeout_seconds,
                    json::nullable()),
       json::member("readiness_probe", json::Presence::Defaulted, &T::readiness_probe,
                    json::nullable())}};
  return reader.read(r, out);
}

json::Result<TemplateVersion> read_template_version(std::string_view text) {
  return json::parse<TemplateVersion>(text);
}
json::Result<TemplateVersion> template_version_from_value(const nlohmann::json& value) {
  return json::from_value<TemplateVersion>(value);
}

void write_json(json::TextWriter& w, const Service& service) {
  w.begin_object().key("protocol").string(to_string(service.protocol));
  w.key("port").number(service.port).end_object();
}

void write_json(json::TextWriter& w, const Resources& resources) {
  w.begin_object().key("cpu_millis").number(resources.cpu_millis);
  w.key("memory_mib").number(resources.memory_mib);
  if (resources.cpu_limit_millis) w.key("cpu_limit_millis").number(*resources.cpu_limit_millis);
  if (resources.memory_limit_mib) w.key("memory_limit_mib").number(*resources.memory_limit_mib);
  w.end_object();
}

// env and service are written even when empty. A default lifecycle, an empty mount list and absent
// optionals are left out. env is a std::map, so its variables come out sorted by name whatever
// order they were read in, while mounts and services keep their list order.
void write_json(json::TextWriter& w, const TemplateVersion& tv) {
  w.begin_object();
  w.key("name").string(tv.name).key("version").string(tv.version);
  w.key("image").string(tv.image).key("isolation_runtime").string(tv.isolation_runtime);
  w.key("env").begin_object();
  for (const auto& [key, value] : tv.env) w.key(key).string(value);
  w.end_object();
  w.key("resources");
  write_json(w, tv.resources);
  if (!lifecycle::is_default(tv.lifecycle)) {
    w.key("lifecycle");
    lifecycle::write_json(w, tv.lifecycle);
  }
  if (!tv.mounts.empty()) {
    w.key("mounts").begin_array();
    for (const auto& m : tv.mounts) mounts::write_json(w, m);
    w.end_array();
  }
  w.key("service").begin_array();
  for (const auto& s : tv.service) write_json(w, s);
  w.end_array();
  if (tv.init_timeout_seconds) w.key("init_timeout_seconds").number(*tv.init_timeout_seconds);
  if (tv.readiness_probe) {
    w.key("readiness_probe");
    probes::write_json(w, *tv.readiness_probe);
  }
  w.end_object();
}

std::string to_text(const TemplateVersion& tv) {
  json::TextWriter w;
  write_json(w, tv);
  return std::move(w).take();
}

nlohmann::json to_value(const Service& service) {
  return nlohmann::json{{"protocol", std::string(to_string(service.protocol))},
                        {"port", service.port}};
}

nlohmann::json to_value(const Resources& resources) {
  nlohmann::json out = nlohmann::json::object();
  out["cpu_millis"] = resources.cpu_millis;
  out["memory_mib"] = resources.memory_mib;
  if (resources.cpu_limit_millis) out["cpu_limit_millis"] = *resources.cpu_limit_millis;
  if (resources.memory_limit_mib) out["memory_limit_mib"] = *resources.memory_limit_mib;
  return out;
}

// Only whole words count. "db_api-Key" splits into "db", "api" and "Key", and the last matches
// KEY; "MONKEY" is one word and matches nothing. APIKEY has its own entry because without a
// separator it is not split. The entries must stay in upper case, since only the characters of the
// name are converted.
bool secret_variable(std::string_view name) {
  static constexpr std::string_view kWords[] = {"SECRET",     "PASSWORD",    "PASSWD",
                                                "TOKEN",      "KEY",         "APIKEY",
                                                "CREDENTIAL", "CREDENTIALS", "PRIVATE"};
  std::size_t start = 0;
  // "<=" admits the empty word of an empty name or after a trailing separator; it matches nothing.
  // The last word sets end to name.size(), so start becomes size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("_-.", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view word = name.substr(start, end - start);
    for (const std::string_view secret : kWords) {
      // The sizes must be compared first: this form of std::equal takes its length from word alone
      // and would read past the end of a shorter secret.
      if (word.size() == secret.size() &&
          std::equal(word.begin(), word.end(), secret.begin(), [](char a, char b) {
            // toupper is undefined for negative values other than EOF, which a plain char above
            // 0x7F can be; hence the cast.
            return std::toupper(static_cast<unsigned char>(a)) == b;
          })) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

nlohmann::json to_public_value(const TemplateVersion& tv) {
  nlohmann::json out = to_value(tv);
  // to_value() builds a new tree, so masking it leaves the template's real values untouched. "env"
  // is present there even without variables, so the lookup adds no member. The name alone decides:
  // a secret variable with an empty value is masked too.
  for (auto& [key, value] : out["env"].items()) {
    if (secret_variable(key)) value = kWithheldValue;
  }
  return out;
}

std::optional<std::string> withheld_variable(const TemplateVersion& tv) {
  for (const auto& [name, value] : tv.env) {
    // Both conditions are needed: a variable whose name is not secret may hold this very text as
    // its real value. The map's order makes the result the first by name.
    if (value == kWithheldValue && secret_variable(name)) return name;
  }
  return std::nullopt;
}

nlohmann::json to_value(const TemplateVersion& tv) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = tv.name;
  out["version"] = tv.version;
  out["image"] = tv.image;
  out["isolation_runtime"] = tv.isolation_runtime;
  // Set explicitly to an object because a default json value is null: without this line a template
  // with no variables would give "env": null instead of {}. The same holds for the "service" array
  // below.
  out["env"] = nlohmann::json::object();
  for (const auto& [key, value] : tv.env) out["env"][key] = value;
  out["resources"] = to_value(tv.resources);
  if (!lifecycle::is_default(tv.lifecycle)) out["lifecycle"] = lifecycle::to_value(tv.lifecycle);
  if (!tv.mounts.empty()) {
    out["mounts"] = nlohmann::json::array();
    for (const auto& m : tv.mounts) out["mounts"].push_back(mounts::to_value(m));
  }
  out["service"] = nlohmann::json::array();
  for (const auto& s : tv.service) out["service"].push_back(to_value(s));
  if (tv.init_timeout_seconds) out["init_timeout_seconds"] = *tv.init_timeout_seconds;
  if (tv.readiness_probe) out["readiness_probe"] = probes::to_value(*tv.readiness_probe);
  return out;
}

}  // namespace qor::agent
