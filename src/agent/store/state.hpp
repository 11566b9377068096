#pragma once
// Typed access to the agent records: published template versions (read
// through a bounded in-process cache), agent bindings, and the sealed launch
// configuration of a binding. Every multi-record change is one optimistic
// transaction, so processes sharing one store never overwrite each other.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/activator.hpp"
#include "agent/core/binding.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/launch.hpp"
#include "agent/core/template_version.hpp"
#include "agent/store/model.hpp"
#include "transport/secret.hpp"

namespace qor::agent::store {

// The record key of a binding: the scope must pass Scope::validate (Invalid
// with its message), then Key::make("binding", [tenant, template, version, id]).
[[nodiscard]] Result<Key> binding_key(const Scope& scope);
// The key of a binding's sealed launch configuration (no scope check).
[[nodiscard]] Result<Key> launch_key(const Scope& scope);
// The key of a published template version.
[[nodiscard]] Result<Key> template_key(std::string_view tenant, std::string_view name,
                                       std::string_view version);

// A put of a fresh record holding the value.
Put put(const Key& key, const TemplateVersion& value);
Put put(const Key& key, const AgentBinding& value);
Put put(const Key& key, std::string_view sealed_bytes);
// A check that the key holds exactly `revision`.
Check check(const Key& key, const Revision& revision);

// Typed values of stored records; Corrupt with the reader's text.
[[nodiscard]] Result<TemplateVersion> decode_template_version(const Record& record);
[[nodiscard]] Result<AgentBinding> decode_binding(const Record& record);

// The content of a bindings page token: the listing it belongs to and the
// record key of the last binding of the page it follows.
struct PageCursor {
  std::string tenant;
  std::string template_name;
  std::string version;
  std::string after;

  // {"scope":[tenant,template,version],"after":key}, compact.
  std::string to_text() const;
  // URL-safe Base64 without padding of to_text().
  std::string to_token() const;
  // Reads the JSON: both keys required, a repeated key refused, other keys
  // ignored; a two-element array (scope, after) is accepted too.
  [[nodiscard]] static json::Result<PageCursor> read(std::string_view text);
  // Decodes a token (padding refused) and reads it; nullopt on any failure.
  static std::optional<PageCursor> from_token(std::string_view token);

  bool operator==(const PageCursor&) const = default;
};

class AgentState {
 public:
  static constexpr std::size_t kTemplateCacheCapacity = 1024;
  static constexpr int kDeleteAttempts = 32;

  // An empty template cache and no cipher.
  explicit AgentState(std::shared_ptr<Repository> repository);

  // Installs a cipher built from the 32 key bytes (replacing any earlier one).
  AgentState with_credential_key(const ::qor::transport::Secret& key) &&;
  // With a cipher from the file named by QOR_CREDENTIAL_KEY_FILE when it is
  // set; unchanged when it is not. Failures: Unavailable "credential key file
  // unreadable", Invalid "credential key must be 64 hex characters", Invalid
  // "invalid credential key". On a failure `detail`, when given, receives
  // what the message does not say: the variable and file, and for an
  // unreadable file the operating system's reason.
  [[nodiscard]] Result<AgentState> with_deployment_credentials(std::string* detail = nullptr) &&;
  // The same with the file named by `path` (nullopt: no key).
  [[nodiscard]] Result<AgentState> with_credential_key_file(std::optional<std::string_view> path,
                                                            std::string* detail = nullptr) &&;

  // The installed cipher, or Unavailable "binding credential encryption is
  // not configured".
  [[nodiscard]] Result<std::shared_ptr<const launch::CredentialCipher>> cipher() const;

  // A published template version, nullopt when none is stored. Concurrent
  // lookups of one key share one store read; absence is never cached.
  boost::asio::awaitable<Result<std::optional<TemplateVersion>>> template_version(
      std::string tenant, std::string name, std::string version) const;
  boost::asio::awaitable<Result<std::optional<AgentBinding>>> binding(Scope scope) const;
  // The opened, validated launch configuration of the binding, nullopt when it
  // has no launch record.
  boost::asio::awaitable<Result<std::optional<launch::LaunchConfig>>> launch_config(
      AgentBinding binding) const;

  // Creates the binding (new generation, environment "qor-" + generation,
  // active), with its sealed launch configuration when one is given; or
  // returns the binding already stored for the scope when it is identical in
  // parameters (and launch configuration, when one is given).
  boost::asio::awaitable<Result<AgentBinding>> create_binding_with_parameters(
      Scope scope, mounts::Parameters parameters, std::optional<launch::LaunchConfig> launch) const;
  boost::asio::awaitable<Result<AgentBinding>> create_binding_with_launch(
      Scope scope, std::optional<launch::LaunchConfig> launch) const;
  boost::asio::awaitable<Result<AgentBinding>> create_binding(Scope scope) const;

  // Stores a template version once; an identical republish succeeds.
  boost::asio::awaitable<Result<void>> publish(std::string tenant, TemplateVersion version) const;
  // One page of the bindings of a template version, in key order.
  boost::asio::awaitable<Result<activator::BindingPage>> list_bindings(
      activator::BindingList query) const;
  // Moves the binding into the deleting phase (retrying refused commits up to
  // 32 times) and returns it.
  boost::asio::awaitable<Result<AgentBinding>> begin_delete(Scope scope) const;
  // Removes the records of a binding returned by begin_delete.
  boost::asio::awaitable<Result<void>> finish_delete(AgentBinding binding) const;

  const std::shared_ptr<Repository>& repository() const { return repository_; }

  struct TemplateCache;

 private:
  std::shared_ptr<Repository> repository_;
  std::shared_ptr<TemplateCache> templates_;
  std::shared_ptr<const launch::CredentialCipher> cipher_;
};

}  // namespace qor::agent::store
