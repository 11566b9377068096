#include "agent/api/local.hpp"

#include <array>

#include "agent/core/identity.hpp"
#include "agent/store/error.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::agent_api::local {

namespace asio = boost::asio;
namespace store = agent::store;
using agent::Error;
using agent::ErrorKind;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error stored_state_error() { return Error(ErrorKind::Unavailable, "invalid stored Agent state"); }
Error converted(const store::Error& e) { return store::to_agent_error(e); }

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

// Strict: no padding, only the URL-safe alphabet, no stray trailing bits.
std::optional<std::string> unbase64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t k = 0; k < kAlphabet.size(); ++k) values[std::uint8_t(kAlphabet[k])] = int(k);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = values[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((buffer >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

struct CursorText {
  std::vector<std::string> scope;
  std::string after;
};

json::Status read_cursor(json::Reader& r, CursorText& out) {
  static const json::Struct<CursorText> reader{
      "PageCursor",
      json::UnknownKeys::Skip,
      {json::required("scope", &CursorText::scope), json::required("after", &CursorText::after)}};
  return reader.read(r, out);
}

store::Result<store::Key> key_of(std::string_view kind, const agent::Scope& scope) {
  if (auto ok = scope.validate(); !ok) return std::unexpected(store::Error::invalid(ok.error()));
  std::vector<std::string> components;
  components.push_back(scope.tenant);
  components.push_back(scope.template_name);
  components.push_back(scope.version);
  components.push_back(scope.binding_id);
  return store::Key::make(kind, components);
}

store::Result<store::Key> template_key(const std::string& tenant,
                                       const agent::TemplateVersion& tv) {
  std::vector<std::string> components;
  components.push_back(tenant);
  components.push_back(tv.name);
  components.push_back(tv.version);
  return store::Key::make("template", components);
}

store::Result<store::Transaction> create_transaction(const store::Key& key, nlohmann::json value) {
  std::vector<store::Check> checks;
  checks.push_back(store::Check{key, std::nullopt});
  std::vector<store::Put> puts;
  puts.push_back(store::Put{key, store::Record::of_value(std::move(value))});
  return store::Transaction::make(std::move(checks), std::move(puts));
}

store::Result<store::Transaction> replace_transaction(const store::Key& key,
                                                      const store::Revision& expected,
                                                      nlohmann::json value) {
  std::vector<store::Check> checks;
  checks.push_back(store::Check{key, expected});
  std::vector<store::Put> puts;
  puts.push_back(store::Put{key, store::Record::of_value(std::move(value))});
  return store::Transaction::make(std::move(checks), std::move(puts));
}

store::Result<store::Transaction> removal_transaction(
    const store::Key& binding, const store::Revision& binding_revision, const store::Key& launch,
    const std::optional<store::Record>& launch_record) {
  std::vector<store::Check> checks;
  std::vector<store::Key> deletes;
  checks.push_back(store::Check{binding, binding_revision});
  deletes.push_back(binding);
  if (launch_record) {
    checks.push_back(store::Check{launch, launch_record->revision});
    deletes.push_back(launch);
  }
  return store::Transaction::with_deletes(std::move(checks), {}, std::move(deletes));
}

template <class T>
Result<T> failure(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace

std::string encode_page_token(const PageCursor& cursor) {
  json::TextWriter w;
  w.begin_object().key("scope").begin_array();
  w.string(cursor.tenant).string(cursor.template_name).string(cursor.version);
  w.end_array().key("after").string(cursor.after).end_object();
  return base64url(std::move(w).take());
}

std::optional<PageCursor> decode_page_token(std::string_view token) {
  auto bytes = unbase64url(token);
  if (!bytes) return std::nullopt;
  auto cursor = json::parse<CursorText>(*bytes, read_cursor);
  if (!cursor || cursor->scope.size() != 3) return std::nullopt;
  return PageCursor{cursor->scope[0], cursor->scope[1], cursor->scope[2], cursor->after};
}

store::Result<store::Key> binding_key(const agent::Scope& scope) {
  return key_of("binding", scope);
}
store::Result<store::Key> launch_key(const agent::Scope& scope) {
  return key_of("binding-launch", scope);
}

asio::awaitable<Result<activator::BindingPage>> list_page(store::Repository& repository,
                                                          activator::BindingList list) {
  using Page = Result<activator::BindingPage>;
  if (auto ok = list.validate(); !ok) {
    Page bad = failure<activator::BindingPage>(Error(ErrorKind::Invalid, std::move(ok.error())));
    co_return bad;
  }
  auto index = store::Index::bindings(list.tenant, list.template_name, list.version);
  if (!index) {
    Page bad = failure<activator::BindingPage>(converted(index.error()));
    co_return bad;
  }
  std::optional<std::string> after;
  if (list.page_token) {
    auto cursor = decode_page_token(*list.page_token);
    if (!cursor) {
      Page bad = failure<activator::BindingPage>(Error(ErrorKind::Invalid, "invalid page token"));
      co_return bad;
    }
    if (cursor->tenant != list.tenant || cursor->template_name != list.template_name ||
        cursor->version != list.version || !cursor->after.starts_with("binding:")) {
      Page bad = failure<activator::BindingPage>(
          Error(ErrorKind::Invalid, "page token does not match query scope"));
      co_return bad;
    }
    after = std::move(cursor->after);
  }
  auto entries = co_await repository.page(*index, after, list.page_size + 1);
  if (!entries) {
    Page bad = failure<activator::BindingPage>(converted(entries.error()));
    co_return bad;
  }
  activator::BindingPage page;
  if (entries->size() > list.page_size) {
    entries->resize(list.page_size);
    page.next_page_token = encode_page_token(
        PageCursor{list.tenant, list.template_name, list.version, entries->back().first});
  }
  for (const auto& [key, record] : *entries) {
    auto binding = agent::binding_from_value(record.value);
    if (!binding) {
      Page bad = failure<activator::BindingPage>(stored_state_error());
      co_return bad;
    }
    // An index entry must be the record of a binding of this version under its own key.
    auto own = binding_key(binding->scope);
    if (binding->scope.tenant != list.tenant ||
        binding->scope.template_name != list.template_name ||
        binding->scope.version != list.version || !own || own->text != key) {
      Page bad = failure<activator::BindingPage>(stored_state_error());
      co_return bad;
    }
    page.bindings.push_back(std::move(*binding));
  }
  Page out = std::move(page);
  co_return out;
}

// A record decoded into T and the revision it was read at; an absent record
// is a conflict with the text `missing`, one that does not decode is invalid
// stored state.
template <class T>
struct Stored {
  T value;
  store::Revision revision;
};

template <class T>
asio::awaitable<Result<Stored<T>>> read_stored(store::Repository& repository,
                                               const store::Key& key,
                                               json::Result<T> (*decode)(const nlohmann::json&),
                                               std::string_view missing) {
  using Out = Result<Stored<T>>;
  auto record = co_await repository.get(key);
  if (!record) {
    Out bad = std::unexpected(converted(record.error()));
    co_return bad;
  }
  if (!*record) {
    Out absent = std::unexpected(Error(ErrorKind::Conflict, std::string(missing)));
    co_return absent;
  }
  auto decoded = decode((*record)->value);
  if (!decoded) {
    Out bad = std::unexpected(stored_state_error());
    co_return bad;
  }
  Out found = Stored<T>{std::move(*decoded), (*record)->revision};
  co_return found;
}

asio::awaitable<Result<Stored<agent::AgentBinding>>> read_binding(store::Repository& repository,
                                                                  const store::Key& key) {
  co_return co_await read_stored(repository, key, &agent::binding_from_value, "binding missing");
}

asio::awaitable<Status> publish_record(store::Repository& repository, std::string tenant,
                                       agent::TemplateVersion template_version) {
  if (auto ok = agent::identifier(tenant, "tenant"); !ok) {
    Status bad = std::unexpected(Error(ErrorKind::Invalid, std::move(ok.error())));
    co_return bad;
  }
  if (auto ok = template_version.validate(); !ok) {
    Status bad = std::unexpected(Error(ErrorKind::Invalid, std::move(ok.error())));
    co_return bad;
  }
  auto key = template_key(tenant, template_version);
  if (!key) {
    Status bad = std::unexpected(converted(key.error()));
    co_return bad;
  }
  auto transaction = create_transaction(*key, agent::to_value(template_version));
  if (!transaction) {
    Status bad = std::unexpected(converted(transaction.error()));
    co_return bad;
  }
  auto applied = co_await repository.commit(*transaction);
  if (!applied) {
    Status bad = std::unexpected(converted(applied.error()));
    co_return bad;
  }
  if (*applied) co_return Status{};
  auto existing = co_await read_stored(repository, *key, &agent::template_version_from_value,
                                       "template changed");
  if (!existing) {
    Status bad = std::unexpected(std::move(existing.error()));
    co_return bad;
  }
  if (existing->value == template_version) co_return Status{};
  Status immutable = std::unexpected(Error(ErrorKind::Conflict, "template versions are immutable"));
  co_return immutable;
}

asio::awaitable<Result<agent::AgentBinding>> begin_delete(store::Repository& repository,
                                                          agent::Scope scope) {
  using Out = Result<agent::AgentBinding>;
  auto key = binding_key(scope);
  if (!key) {
    Out bad = failure<agent::AgentBinding>(converted(key.error()));
    co_return bad;
  }
  std::string generation;
  {
    auto current = co_await read_binding(repository, *key);
    if (!current) {
      Out bad = std::unexpected(std::move(current.error()));
      co_return bad;
    }
    generation = current->value.generation;
  }
  for (int attempt = 0; attempt < kMarkAttempts; ++attempt) {
    auto read = co_await read_binding(repository, *key);
    if (!read) {
      Out bad = std::unexpected(std::move(read.error()));
      co_return bad;
    }
    auto* binding = &read->value;
    if (binding->generation != generation) {
      Out changed =
          failure<agent::AgentBinding>(Error(ErrorKind::Conflict, "binding lifecycle changed"));
      co_return changed;
    }
    if (binding->phase == agent::BindingPhase::Deleting) {
      Out marked = std::move(*binding);
      co_return marked;
    }
    binding->phase = agent::BindingPhase::Deleting;
    auto transaction = replace_transaction(*key, read->revision, binding->to_value());
    if (!transaction) {
      Out bad = failure<agent::AgentBinding>(converted(transaction.error()));
      co_return bad;
    }
    auto applied = co_await repository.commit(*transaction);
    if (!applied) {
      Out bad = failure<agent::AgentBinding>(converted(applied.error()));
      co_return bad;
    }
    if (*applied) {
      Out marked = std::move(*binding);
      co_return marked;
    }
  }
  Out contention =
      failure<agent::AgentBinding>(Error(ErrorKind::Conflict, "binding deletion contention"));
  co_return contention;
}

asio::awaitable<Status> finish_delete(store::Repository& repository, agent::AgentBinding binding) {
  auto key = binding_key(binding.scope);
  if (!key) {
    Status bad = std::unexpected(converted(key.error()));
    co_return bad;
  }
  auto record = co_await repository.get(*key);
  if (!record) {
    Status bad = std::unexpected(converted(record.error()));
    co_return bad;
  }
  if (!*record) co_return Status{};
  auto stored = agent::binding_from_value((*record)->value);
  if (!stored) {
    Status bad = std::unexpected(stored_state_error());
    co_return bad;
  }
  // A newer life of the binding is left alone: the old one is already gone.
  if (stored->generation != binding.generation) co_return Status{};
  if (stored->phase == agent::BindingPhase::Active ||
      stored->environment_id != binding.environment_id) {
    Status mismatch =
        std::unexpected(Error(ErrorKind::Conflict, "binding deletion identity mismatch"));
    co_return mismatch;
  }
  auto launch = launch_key(binding.scope);
  if (!launch) {
    Status bad = std::unexpected(converted(launch.error()));
    co_return bad;
  }
  auto launch_record = co_await repository.get(*launch);
  if (!launch_record) {
    Status bad = std::unexpected(converted(launch_record.error()));
    co_return bad;
  }
  auto transaction = removal_transaction(*key, (*record)->revision, *launch, *launch_record);
  if (!transaction) {
    Status bad = std::unexpected(converted(transaction.error()));
    co_return bad;
  }
  auto applied = co_await repository.commit(*transaction);
  if (!applied) {
    Status bad = std::unexpected(converted(applied.error()));
    co_return bad;
  }
  if (!*applied) {
    Status changed = std::unexpected(Error(ErrorKind::Conflict, "binding changed during deletion"));
    co_return changed;
  }
  co_return Status{};
}

asio::awaitable<Result<agent::AgentBinding>> LocalControl::prepare_binding(
    RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
    const activator::Parameters& parameters) {
  context.progress().start_write();
  if (auto ok = launch.validate(); !ok) {
    Result<agent::AgentBinding> bad =
        std::unexpected(Error(ErrorKind::Invalid, std::move(ok.error())));
    co_return bad;
  }
  co_return co_await activator_->prepare_binding(scope, launch, parameters);
}

asio::awaitable<Status> LocalControl::publish(RequestContext& context, const std::string& tenant,
                                              const agent::TemplateVersion& template_version) {
  context.progress().start_write();
  auto checked = co_await activator_->validate_template_execution(template_version);
  if (!checked) co_return checked;
  co_return co_await publish_record(activator_->repository(), tenant, template_version);
}

asio::awaitable<Result<agent::TemplateVersion>> LocalControl::template_version(
    RequestContext&, const std::string& tenant, const std::string& name,
    const std::string& version) {
  co_return co_await activator_->template_version(tenant, name, version);
}

asio::awaitable<Result<agent::AgentBinding>> LocalControl::binding(RequestContext&,
                                                                   const agent::Scope& scope) {
  co_return co_await activator_->binding(scope);
}

asio::awaitable<Result<activator::BindingPage>> LocalControl::list_bindings(
    RequestContext&, const activator::BindingList& list) {
  if (auto ok = list.validate(); !ok) {
    Result<activator::BindingPage> bad =
        std::unexpected(Error(ErrorKind::Invalid, std::move(ok.error())));
    co_return bad;
  }
  auto published =
      co_await activator_->template_version(list.tenant, list.template_name, list.version);
  if (!published) {
    Result<activator::BindingPage> bad = std::unexpected(std::move(published.error()));
    co_return bad;
  }
  co_return co_await list_page(activator_->repository(), list);
}

asio::awaitable<Status> LocalControl::delete_binding(RequestContext& context,
                                                     const agent::Scope& scope) {
  context.progress().start_write();
  if (auto ok = scope.validate(); !ok) {
    Status bad = std::unexpected(Error(ErrorKind::Invalid, std::move(ok.error())));
    co_return bad;
  }
  co_await activator_->invalidate(scope);
  auto exists = co_await activator_->binding(scope);
  if (!exists) {
    Status missing = std::unexpected(std::move(exists.error()));
    co_return missing;
  }
  auto marked = co_await begin_delete(activator_->repository(), scope);
  if (!marked) {
    Status bad = std::unexpected(std::move(marked.error()));
    co_return bad;
  }
  co_await activator_->invalidate(scope);
  auto deletion = co_await activator_->delete_environment(*marked);
  if (!deletion) {
    Status bad = std::unexpected(std::move(deletion.error()));
    co_return bad;
  }
  if (*deletion == EnvironmentDeletion::NotDeleted) {
    Status unconfirmed = std::unexpected(
        Error(ErrorKind::OutcomeUnknown,
              "Platform has not confirmed deletion; retry this AgentBinding deletion"));
    co_return unconfirmed;
  }
  co_return co_await finish_delete(activator_->repository(), *marked);
}

asio::awaitable<Result<activator::Target>> LocalControl::activate(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation) {
  co_return co_await activate_with_cache(context, scope, expected_generation, false);
}

asio::awaitable<Result<activator::Target>> LocalControl::activate_with_cache(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation, bool bypass_cache) {
  context.progress().start_write();
  const auto remaining = context.remaining();
  auto deadline =
      agent::transport::capped_deadline(std::nullopt, base::Duration(remaining));
  if (!deadline) {
    Result<activator::Target> clock =
        std::unexpected(Error(ErrorKind::Unavailable, deadline.error()));
    co_return clock;
  }
  co_return co_await activator_->activate_with_cache(scope, expected_generation, bypass_cache,
                                                     *deadline);
}

}  // namespace qor::agent_api::local
