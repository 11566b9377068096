/*
 * Implements the naming rule, the record key encoding, the millisecond clock, and the JSON forms
 * and hash of a scope. The two scope writers and the reader agree on four member names, with
 * `template_name` appearing as "template", so a name changed in one must change in all.
 */
#include "agent/core/identity.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "core/unicode.hpp"
#include "json/schema.hpp"

namespace qor::agent {

Check identifier(std::string_view value, std::string_view label) {
  namespace u = core::unicode;
  // The limit counts bytes, not characters: 171 characters of three bytes each make 513 bytes and
  // fail. The message names the label but does not repeat the value.
  if (value.size() > 512 || u::is_blank(value) || u::has_control(value)) {
    return fail(fmt::format(
        "{} must be nonempty, at most 512 bytes and contain no control characters", label));
  }
  return {};
}

namespace {
// JSON quoting keeps the borders between components, so {"a","b"} and {"a,b"} differ. The hex step
// then leaves only digits and a-f: {"a"} becomes ["a"] and then 5b2261225d.
template <class Range>
std::string encode_components(const Range& components) {
  json::TextWriter w;
  w.begin_array();
  for (const auto& c : components) w.string(c);
  w.end_array();
  const std::string_view text = w.text();
  std::string out;
  out.reserve(text.size() * 2);
  base::append_hex(out, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
  return out;
}
}  // namespace

std::string encode_key(const std::vector<std::string>& components) {
  return encode_components(components);
}
std::string encode_key(std::initializer_list<std::string_view> components) {
  return encode_components(components);
}

std::expected<std::uint64_t, std::string> unix_time_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the casts below, where a negative count would turn into a huge unsigned number.
  if (since.count() < 0) return std::unexpected(std::string("clock precedes Unix epoch"));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Whole seconds and the remainder are converted apart, and fractions of a millisecond are cut
  // off: 1,500,900,000 ns gives 1 s and 500,900,000 ns, so 1500.
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto sub = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return secs * 1000 + sub / 1'000'000;
}

Check Scope::validate() const {
  if (auto c = identifier(tenant, "tenant"); !c) return c;
  if (auto c = identifier(template_name, "template"); !c) return c;
  if (auto c = identifier(version, "version"); !c) return c;
  return identifier(binding_id, "binding_id");
}

// The associated data of sealed credentials contains this text, so changing a key name or the
// order would stop values sealed earlier from opening.
void write_json(json::TextWriter& w, const Scope& scope) {
  w.begin_object()
      .key("tenant")
      .string(scope.tenant)
      .key("template")
      .string(scope.template_name)
      .key("version")
      .string(scope.version)
      .key("binding_id")
      .string(scope.binding_id)
      .end_object();
}

std::string Scope::to_text() const {
  json::TextWriter w;
  write_json(w, *this);
  return std::move(w).take();
}

nlohmann::json Scope::to_value() const {
  return nlohmann::json{{"tenant", tenant},
                        {"template", template_name},
                        {"version", version},
                        {"binding_id", binding_id}};
}

json::Status read_json(json::Reader& r, Scope& out) {
  static const json::Struct<Scope> reader{
      "Scope",
      json::UnknownKeys::Refuse,
      {json::required("tenant", &Scope::tenant), json::required("template", &Scope::template_name),
       json::required("version", &Scope::version),
       json::required("binding_id", &Scope::binding_id)}};
  return reader.read(r, out);
}

json::Result<Scope> read_scope(std::string_view text) { return json::parse<Scope>(text); }
json::Result<Scope> scope_from_value(const nlohmann::json& value) {
  return json::from_value<Scope>(value);
}

}  // namespace qor::agent

// Mixes the parts in one by one, so their order counts. It covers the same four members as the
// comparison, which keeps equal scopes on equal hashes. Do not store the result: `std::hash`
// promises stable values only within one run of a program.
std::size_t std::hash<qor::agent::Scope>::operator()(const qor::agent::Scope& s) const noexcept {
  std::size_t h = std::hash<std::string>{}(s.tenant);
  for (const auto* part : {&s.template_name, &s.version, &s.binding_id}) {
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}
