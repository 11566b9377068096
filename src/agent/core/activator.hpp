#pragma once
// The bodies that travel between the remote control client and an activator
// instance, two of which are also the in-process results of the control
// interface: one page of a binding listing, and the result of an activation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/binding.hpp"
#include "agent/core/check.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/launch.hpp"
#include "agent/core/template_version.hpp"
#include "json/reader.hpp"

namespace qor::agent::activator {

// The query of a binding listing.
struct BindingList {
  std::string tenant;
  std::string template_name;  // JSON "template"
  std::string version;
  std::uint64_t page_size = 0;            // 1 to 100
  std::optional<std::string> page_token;  // the previous page's next_page_token

  // Identity rule on tenant, template, version; then the page size and the
  // token length ("invalid AgentBinding page size or token").
  [[nodiscard]] Check validate() const;
  // {"tenant":..,"template":..,"version":..,"page_size":n,"page_token":..|null}
  std::string to_text() const;
  bool operator==(const BindingList&) const = default;
};

// One page of bindings; a present token means more may follow.
struct BindingPage {
  std::vector<AgentBinding> bindings;
  std::optional<std::string> next_page_token;
  bool operator==(const BindingPage&) const = default;
};

// The result of an activation: the binding and its template's declared services.
struct Target {
  AgentBinding binding;
  std::vector<Service> service;
  bool operator==(const Target&) const = default;
};

// Readers of the result bodies: members in any order, unknown members
// ignored, a repeated member refused; the first binding that fails to read
// fails the whole page.
qor::json::Status read_json(qor::json::Reader& r, BindingPage& out);
qor::json::Status read_json(qor::json::Reader& r, Target& out);
[[nodiscard]] qor::json::Result<BindingPage> read_binding_page(std::string_view text);
[[nodiscard]] qor::json::Result<Target> read_target(std::string_view text);

// Request bodies, compact, every member always written (absent texts as null).
struct ActivationRequest {
  Scope scope;
  std::optional<std::string> expected_generation;
  bool bypasscache = false;
  std::string to_text() const;
};

struct PrepareBindingRequest {
  Scope scope;
  launch::LaunchConfig launch;  // carries the API key: the body is never logged
  std::map<std::string, std::string> parameters;
  std::string to_text() const;
};

struct ScopeRequest {
  Scope scope;
  std::string to_text() const;
};

struct PublishRequest {
  std::string tenant;
  TemplateVersion template_version;  // JSON "template"
  std::string to_text() const;
};

struct TemplateRequest {
  std::string tenant;
  std::string name;
  std::string version;
  std::string to_text() const;
};

}  // namespace qor::agent::activator
