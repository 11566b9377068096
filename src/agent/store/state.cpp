/*
 * Keeps template versions, bindings and their sealed launch configurations as records in a
 * Repository, and moves bindings from creation through deletion. Writes go out as transactions
 * whose checks name the expected state of a key, either absent or at a known revision, so
 * concurrent callers are settled by the store and not by a lock here. When a create or publish is
 * refused, the stored record is read back and accepted if it matches the request, which makes
 * repeating those calls harmless. Deletion takes two steps: begin_delete marks the binding, and
 * finish_delete then removes it along with its launch record. Only template versions are cached in
 * memory.
 */
#include "agent/store/state.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/core/cache.hpp"
#include "agent/store/credential_key.hpp"
#include "base/base64.hpp"
#include "base/detailed_error.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"
#include "net/redis/admission.hpp"
#include "transport/request.hpp"

namespace qor::agent::store {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoCipher = "binding credential encryption is not configured";

// The order of the parts is part of the stored key, so changing it would make existing records
// unreachable. Binding and launch keys both use this list and differ only in their kind.
std::vector<std::string> scope_parts(const Scope& scope) {
  std::vector<std::string> parts;
  parts.reserve(4);
  parts.push_back(scope.tenant);
  parts.push_back(scope.template_name);
  parts.push_back(scope.version);
  parts.push_back(scope.binding_id);
  return parts;
}

// The scope of a page cursor: exactly three strings.
json::Status read_cursor_scope(json::Reader& r, std::array<std::string, 3>& out) {
  std::vector<std::string> parts;
  // The first token is peeked before the array is consumed, so that a wrong count can be reported
  // against the place where the array starts.
  auto start = r.peek();
  if (!start) return std::unexpected(start.error());
  const json::Token* first = *start;
  if (auto s = json::read_json(r, parts); !s) return s;
  if (parts.size() != 3) return std::unexpected(r.invalid_length(parts.size(), "3 texts", *first));
  for (std::size_t i = 0; i < 3; ++i) out[i] = std::move(parts[i]);
  return {};
}

struct CursorFields {
  std::array<std::string, 3> scope;
  std::string after;
};

// The reader is a function-local static: built once on first use, with initialisation that the
// language makes thread-safe. Unknown keys in a cursor are skipped, while both listed fields are
// required.
const json::Struct<CursorFields>& cursor_reader() {
  static const json::Struct<CursorFields> reader{
      "PageCursor",
      json::UnknownKeys::Skip,
      {json::required("scope", &CursorFields::scope, read_cursor_scope),
       json::required("after", &CursorFields::after)}};
  return reader;
}

// Used for records read back from the store, where a parse failure means bad stored data (Corrupt)
// and not a bad request (Invalid).
Error corrupt(const json::ParseError& e) { return Error::corrupt(e.display()); }

}  // namespace

// --- keys, puts, checks, typed records ---

Result<Key> binding_key(const Scope& scope) {
  // The scope is validated before a key is built, so the methods that start from this key turn a
  // bad scope into Invalid before they touch the store.
  if (auto valid = scope.validate(); !valid) {
    return std::unexpected(Error::invalid(std::move(valid.error())));
  }
  return Key::make("binding", scope_parts(scope));
}

// Does not validate the scope itself; creation and deletion call binding_key on the same scope
// first.
Result<Key> launch_key(const Scope& scope) {
  return Key::make("binding-launch", scope_parts(scope));
}

Result<Key> template_key(std::string_view tenant, std::string_view name, std::string_view version) {
  std::vector<std::string> parts;
  parts.emplace_back(tenant);
  parts.emplace_back(name);
  parts.emplace_back(version);
  return Key::make("template", parts);
}

Put put(const Key& key, const TemplateVersion& value) {
  return Put{key, Record::of_value(to_value(value))};
}
Put put(const Key& key, const AgentBinding& value) {
  return Put{key, Record::of_value(value.to_value())};
}
// Takes text that is already sealed and stores it as raw bytes; launch_config gets it back with
// decode_bytes. A plaintext configuration must not be passed here, since nothing in this function
// encrypts.
Put put(const Key& key, std::string_view sealed_bytes) {
  return Put{key,
             Record::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(sealed_bytes.data()),
                                        sealed_bytes.size()))};
}
Check check(const Key& key, const Revision& revision) { return Check{key, revision}; }

Result<TemplateVersion> decode_template_version(const Record& record) {
  auto value = template_version_from_value(record.value);
  if (!value) return std::unexpected(corrupt(value.error()));
  return std::move(*value);
}

Result<AgentBinding> decode_binding(const Record& record) {
  auto value = binding_from_value(record.value);
  if (!value) return std::unexpected(corrupt(value.error()));
  return std::move(*value);
}

// --- page cursor ---

std::string PageCursor::to_text() const {
  // For tenant "a", template "b", version "1" and after "binding:x" the text has the shape
  // {"scope":["a","b","1"],"after":"binding:x"}. PageCursor::read relies on this order of the
  // three scope texts.
  json::TextWriter w;
  w.begin_object().key("scope").begin_array();
  w.string(tenant).string(template_name).string(version);
  w.end_array().key("after").string(after).end_object();
  return std::move(w).take();
}

// base64url is an encoding and protects nothing, so list_bindings compares the decoded scope with
// the query before it uses the cursor.
std::string PageCursor::to_token() const { return base::base64url_encode(to_text()); }

json::Result<PageCursor> PageCursor::read(std::string_view text) {
  auto fields = json::parse<CursorFields>(text, cursor_reader());
  if (!fields) return std::unexpected(std::move(fields.error()));
  return PageCursor{std::move(fields->scope[0]), std::move(fields->scope[1]),
                    std::move(fields->scope[2]), std::move(fields->after)};
}

// Bad base64url and bad JSON both end as nullopt, and the parse detail is dropped; list_bindings
// answers both with the same "invalid page token".
std::optional<PageCursor> PageCursor::from_token(std::string_view token) {
  auto bytes = base::base64url_decode(token);
  if (!bytes) return std::nullopt;
  auto cursor = read(*bytes);
  if (!cursor) return std::nullopt;
  return std::move(*cursor);
}

// --- the state ---

namespace {

// One template cache entry: empty until its single load fills it, then never
// emptied. The load permit lets one caller read the store at a time; callers
// that waited find the value filled or load again themselves.
struct TemplateCell {
  // Guards `value` only, and is mutable so that the const get() can lock it. It is released before
  // any suspension; waiting for a load is the job of the permit below.
  mutable std::mutex mu;
  std::optional<TemplateVersion> value;
  net::redis::Admission load{1};

  // Returns a copy, so a caller holds no reference into the cell once the lock is gone.
  std::optional<TemplateVersion> get() const {
    std::lock_guard lock(mu);
    return value;
  }
  // The first value stays; a later fill is ignored.
  void fill(const TemplateVersion& v) {
    std::lock_guard lock(mu);
    if (!value) value = v;
  }
};

}  // namespace

struct AgentState::TemplateCache {
  // Held only around a lookup and an insert, never across a store read.
  std::mutex mu;
  // Cells are held by shared_ptr, so a caller that is loading through a cell keeps it alive even
  // if the cache lets go of it meanwhile.
  cache::BoundedCache<Key, std::shared_ptr<TemplateCell>> cells{kTemplateCacheCapacity};

  // Lookup and insert happen under one lock, so two callers that ask for the same new key get the
  // same cell and therefore queue on the same load permit. With separate locks each could insert
  // its own cell and both would read the store.
  std::shared_ptr<TemplateCell> cell(const Key& key) {
    std::lock_guard lock(mu);
    if (const auto* found = cells.get(key)) return *found;
    auto fresh = std::make_shared<TemplateCell>();
    cells.insert(key, fresh);
    return fresh;
  }
};

AgentState::AgentState(std::shared_ptr<Repository> repository)
    : repository_(std::move(repository)), templates_(std::make_shared<TemplateCache>()) {}

// Consumes the state and hands it back, replacing any cipher set before. If the key is refused by
// the cipher, no error is returned here: cipher_ becomes null, and cipher() answers Unavailable
// when a launch configuration has to be sealed or opened.
AgentState AgentState::with_credential_key(const transport::Secret& key) && {
  auto cipher = launch::CredentialCipher::create(key);
  cipher_ = cipher ? std::make_shared<const launch::CredentialCipher>(std::move(*cipher)) : nullptr;
  return std::move(*this);
}

Result<AgentState> AgentState::with_credential_key_file(std::optional<std::string_view> path,
                                                        std::string* detail) && {
  // No path means the deployment has no credential key: the state is returned as it was and
  // `detail` is left untouched. A path that is present but empty goes on to the read below, and a
  // failure there gets its own wording.
  if (!path) return std::move(*this);
  std::string reason;
  auto key = read_credential_key_file(*path, &reason);
  if (!key) {
    if (detail != nullptr && path->empty()) {
      *detail = std::string(kCredentialKeyFileVariable) + " is set but empty";
    } else if (detail != nullptr) {
      *detail = std::string(kCredentialKeyFileVariable) + ", file " + base::path_shown(*path);
      if (!reason.empty()) *detail += ": " + reason;
    }
    // A file that can't be read is Unavailable, since it may become readable later; a key with the
    // wrong length or a bad digit is Invalid. The longer explanation travels only through
    // `detail`.
    switch (key.error()) {
      case CredentialKeyError::Unreadable:
        return std::unexpected(Error::unavailable("credential key file unreadable"));
      case CredentialKeyError::Length:
        return std::unexpected(Error::invalid("credential key must be 64 hex characters"));
      case CredentialKeyError::Digit:
        return std::unexpected(Error::invalid("invalid credential key"));
    }
  }
  return std::move(*this).with_credential_key(*key);
}

Result<AgentState> AgentState::with_deployment_credentials(std::string* detail) && {
  return std::move(*this).with_credential_key_file(credential_key_file_from_env(), detail);
}

// Hands out shared ownership, so a coroutine can keep using the cipher across its suspensions.
Result<std::shared_ptr<const launch::CredentialCipher>> AgentState::cipher() const {
  if (!cipher_) return std::unexpected(Error::unavailable(std::string(kNoCipher)));
  return cipher_;
}

// Caching without expiry works because publish writes a template version only when its key is
// absent, so a version once read does not change through this class. A miss looks at the cell,
// waits for its load permit, looks again, and only then reads the store.
asio::awaitable<Result<std::optional<TemplateVersion>>> AgentState::template_version(
    std::string tenant, std::string name, std::string version) const {
  auto key = template_key(tenant, name, version);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto cell = templates_->cell(*key);
  std::optional<TemplateVersion> found = cell->get();
  if (found) co_return found;

  // Waits with no deadline of its own. The permit is a local variable, so it lives until the
  // coroutine returns and covers the read, the decoding and the fill.
  auto permit = co_await cell->load.acquire(std::chrono::steady_clock::time_point::max());
  // The second look serves callers that queued. If A and B both miss and A gets the permit, A
  // reads and fills the cell; B then wakes, finds the value here and makes no store read.
  found = cell->get();
  if (found || !permit) co_return found;
  auto record = co_await repository_->get(*key);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record) co_return found;  // absence is never cached
  auto decoded = decode_template_version(**record);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  // Filled only after decoding has succeeded, so a corrupt record or a failed read leaves the cell
  // empty and the next caller tries the store again.
  cell->fill(*decoded);
  found = std::move(*decoded);
  co_return found;
}

// Read from the store on every call, unlike templates, because a binding's phase changes and the
// record can be deleted.
asio::awaitable<Result<std::optional<AgentBinding>>> AgentState::binding(Scope scope) const {
  auto key = binding_key(scope);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto record = co_await repository_->get(*key);
  if (!record) co_return std::unexpected(std::move(record.error()));
  std::optional<AgentBinding> found;
  if (!*record) co_return found;
  auto decoded = decode_binding(**record);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  found = std::move(*decoded);
  co_return found;
}

// An empty result means that the binding has no launch record. The cipher is asked for only once a
// record has been found, so bindings without one can be read with no credential key configured.
asio::awaitable<Result<std::optional<launch::LaunchConfig>>> AgentState::launch_config(
    AgentBinding binding) const {
  auto key = launch_key(binding.scope);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto record = co_await repository_->get(*key);
  if (!record) co_return std::unexpected(std::move(record.error()));
  std::optional<launch::LaunchConfig> config;
  if (!*record) co_return config;
  auto sealed = (*record)->decode_bytes();
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // The associated data must equal what was used when sealing, or opening fails. As it includes
  // the generation, bytes sealed for an earlier binding of the same scope do not open for its
  // successor.
  const std::string aad = launch::associated_data(binding.scope, binding.generation);
  auto installed = cipher();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto plaintext = (*installed)
                       ->open(aad, std::string_view(reinterpret_cast<const char*>(sealed->data()),
                                                    sealed->size()));
  if (!plaintext) co_return std::unexpected(Error::corrupt(std::move(plaintext.error())));
  // The plaintext holds the API key: wiped when released.
  const transport::Secret clear{std::move(*plaintext)};
  auto read = launch::read_launch_config(clear.expose());
  // A fixed message, where the other decoders here pass on the parser's text: the input being
  // parsed holds the API key.
  if (!read) co_return std::unexpected(Error::corrupt("invalid private launch configuration"));
  // The same validation as at creation, but a failure is Corrupt here, because the fault lies in
  // stored data and not in the caller's request.
  if (auto valid = read->validate(); !valid) {
    co_return std::unexpected(Error::corrupt(std::move(valid.error())));
  }
  config = std::move(*read);
  co_return config;
}

namespace {

// The transaction that creates a binding: both keys must be absent; the
// binding is put, and the sealed launch configuration beside it.
Result<Transaction> creation(const Key& binding_key, const Key& launch_key,
                             const AgentBinding& binding, std::optional<std::string> sealed) {
  // A check with nullopt requires the key to be absent. The launch key is checked even when no
  // launch configuration is being stored, so a leftover one can't end up beside a new binding of
  // another generation.
  std::vector<Check> checks;
  checks.push_back(Check{binding_key, std::nullopt});
  checks.push_back(Check{launch_key, std::nullopt});
  std::vector<Put> puts;
  puts.push_back(put(binding_key, binding));
  if (sealed) puts.push_back(put(launch_key, *sealed));
  return Transaction::make(std::move(checks), std::move(puts));
}

}  // namespace

// Validates the input, commits a new Active binding if none is stored, and otherwise compares the
// stored one with the request. On a match the caller gets the stored binding with its original
// generation and environment id, and those made during this call are discarded.
asio::awaitable<Result<AgentBinding>> AgentState::create_binding_with_parameters(
    Scope scope, mounts::Parameters parameters, std::optional<launch::LaunchConfig> launch) const {
  // The cipher is fetched before any store access, so a launch configuration that can't be sealed
  // fails the call before anything is read or written.
  std::shared_ptr<const launch::CredentialCipher> sealer;
  if (launch) {
    if (auto valid = launch->validate(); !valid) {
      co_return std::unexpected(Error::invalid(std::move(valid.error())));
    }
    auto installed = cipher();
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    sealer = std::move(*installed);
  }
  auto bkey = binding_key(scope);
  if (!bkey) co_return std::unexpected(std::move(bkey.error()));
  auto version = co_await template_version(scope.tenant, scope.template_name, scope.version);
  if (!version) co_return std::unexpected(std::move(version.error()));
  if (!*version) co_return std::unexpected(Error::invalid("template version does not exist"));
  // Rendering serves as a test of the parameters against the template; its successful result is
  // not kept.
  if (auto rendered = (*version)->render_mounts(parameters); !rendered) {
    co_return std::unexpected(Error::invalid(std::move(rendered.error())));
  }

  AgentBinding created;
  created.scope = scope;
  // Each attempt gets a fresh generation, which tells this binding apart from earlier or later
  // ones with the same scope. The environment id follows from it: generation G gives "qor-G".
  created.generation = transport::new_uuid_v4();
  created.environment_id = "qor-" + created.generation;
  created.phase = BindingPhase::Active;
  created.parameters = parameters;

  auto lkey = launch_key(scope);
  if (!lkey) co_return std::unexpected(std::move(lkey.error()));
  std::optional<std::string> sealed;
  if (launch) {
    // Sealing has to come after the generation is assigned, since the generation is part of the
    // associated data that launch_config rebuilds from the stored binding.
    const std::string aad = launch::associated_data(created.scope, created.generation);
    const transport::Secret plaintext{launch->to_text()};
    auto bytes = sealer->seal(aad, plaintext.expose());
    if (!bytes) co_return std::unexpected(Error::unavailable(std::move(bytes.error())));
    sealed = std::move(*bytes);
  }
  auto tx = creation(*bkey, *lkey, created, std::move(sealed));
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  auto applied = co_await repository_->commit(*tx);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  if (*applied) co_return created;

  // Refused: something is stored already. Accept it when it is the same
  // binding, never retry.
  auto record = co_await repository_->get(*bkey);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The refusal can come from either key. With no binding found, it was deleted in between or only
  // a launch record was in the way, so there is nothing to compare with.
  if (!*record) co_return std::unexpected(Error::conflict("binding changed"));
  auto existing = decode_binding(**record);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (existing->phase == BindingPhase::Deleting) {
    co_return std::unexpected(Error::conflict("binding is deleting"));
  }
  if (existing->parameters != parameters) {
    co_return std::unexpected(Error::conflict("binding parameters are immutable"));
  }
  // Compared after decryption, because the stored bytes are tied to the existing generation and
  // can't be matched against newly sealed ones. Only credential_version and env are compared. A
  // caller that passes no launch configuration accepts the existing binding whether or not it has
  // one.
  if (launch) {
    auto stored = co_await launch_config(*existing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored || (*stored)->credential_version != launch->credential_version ||
        (*stored)->env != launch->env) {
      co_return std::unexpected(Error::conflict("binding startup configuration is immutable"));
    }
  }
  co_return std::move(*existing);
}

asio::awaitable<Result<AgentBinding>> AgentState::create_binding_with_launch(
    Scope scope, std::optional<launch::LaunchConfig> launch) const {
  // Empty parameters still pass through render_mounts, so a template that can't be rendered
  // without parameters refuses this call as Invalid.
  mounts::Parameters none;
  co_return co_await create_binding_with_parameters(std::move(scope), std::move(none),
                                                    std::move(launch));
}

asio::awaitable<Result<AgentBinding>> AgentState::create_binding(Scope scope) const {
  std::optional<launch::LaunchConfig> none;
  co_return co_await create_binding_with_launch(std::move(scope), std::move(none));
}

// Publishing the same content twice succeeds both times; publishing different content under an
// existing name and version is a conflict, and the stored version stays.
asio::awaitable<Result<void>> AgentState::publish(std::string tenant,
                                                  TemplateVersion version) const {
  if (auto valid = identifier(tenant, "tenant"); !valid) {
    co_return std::unexpected(Error::invalid(std::move(valid.error())));
  }
  if (auto valid = version.validate(); !valid) {
    co_return std::unexpected(Error::invalid(std::move(valid.error())));
  }
  // The key is built from the name and version inside the value itself, so a record can't be filed
  // under another version's key.
  auto key = template_key(tenant, version.name, version.version);
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::vector<Check> checks;
  checks.push_back(Check{*key, std::nullopt});
  std::vector<Put> puts;
  puts.push_back(put(*key, version));
  auto tx = Transaction::make(std::move(checks), std::move(puts));
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  auto applied = co_await repository_->commit(*tx);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  Result<void> ok;
  if (*applied) co_return ok;

  // The commit was refused because the key exists. The stored value is read from the repository
  // and not through the template cache, then compared as a whole.
  auto record = co_await repository_->get(*key);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record) co_return std::unexpected(Error::conflict("template changed"));
  auto stored = decode_template_version(**record);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored != version)
    co_return std::unexpected(Error::conflict("template versions are immutable"));
  co_return ok;
}

asio::awaitable<Result<activator::BindingPage>> AgentState::list_bindings(
    activator::BindingList query) const {
  if (auto valid = query.validate(); !valid) {
    co_return std::unexpected(Error::invalid(std::move(valid.error())));
  }
  auto index = Index::bindings(query.tenant, query.template_name, query.version);
  if (!index) co_return std::unexpected(std::move(index.error()));
  std::optional<std::string> after;
  if (query.page_token) {
    auto cursor = PageCursor::from_token(*query.page_token);
    if (!cursor) co_return std::unexpected(Error::invalid("invalid page token"));
    // A token is good only for the query scope it was issued for. Its position must also be the
    // text of a binding key, since that is what the index holds.
    if (cursor->tenant != query.tenant || cursor->template_name != query.template_name ||
        cursor->version != query.version || !cursor->after.starts_with("binding:")) {
      co_return std::unexpected(Error::invalid("page token does not match query scope"));
    }
    after = std::move(cursor->after);
  }
  // One entry more than the page size is requested, to learn whether another page follows. With
  // page_size 2, three entries mean that two are returned with a token; two or fewer mean that
  // this is the last page and no token is set.
  auto entries = co_await repository_->page(*index, std::move(after), query.page_size + 1);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  activator::BindingPage page;
  if (entries->size() > query.page_size) {
    entries->resize(query.page_size);
    // The cursor names the last entry kept, not the extra one just cut off, which is left for the
    // next page.
    PageCursor next{query.tenant, query.template_name, query.version, entries->back().first};
    page.next_page_token = next.to_token();
  }
  page.bindings.reserve(entries->size());
  for (const auto& [text, record] : *entries) {
    // One record that fails to decode fails the whole page, so a listing never silently leaves a
    // binding out.
    auto binding = decode_binding(record);
    if (!binding) co_return std::unexpected(std::move(binding.error()));
    const auto& s = binding->scope;
    if (s.tenant != query.tenant || s.template_name != query.template_name ||
        s.version != query.version) {
      co_return std::unexpected(Error::corrupt("AgentBinding index scope mismatch"));
    }
    auto key = binding_key(s);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // The three comparisons above don't cover the binding id. Rebuilding the key from the decoded
    // scope and comparing its text with the index entry does.
    if (key->text != text)
      co_return std::unexpected(Error::corrupt("AgentBinding index scope mismatch"));
    page.bindings.push_back(std::move(*binding));
  }
  co_return page;
}

// Returns the binding in phase Deleting, and calling it again returns the same marked binding. The
// launch record is left in place until finish_delete.
asio::awaitable<Result<AgentBinding>> AgentState::begin_delete(Scope scope) const {
  auto key = binding_key(scope);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto current = co_await binding(scope);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) co_return std::unexpected(Error::conflict("binding missing"));
  // The generation is pinned before the loop. If the binding is deleted and created again between
  // attempts, the new one has another generation and the call ends in a conflict instead of
  // marking a binding it was not asked about.
  const std::string generation = (*current)->generation;

  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    auto record = co_await repository_->get(*key);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::unexpected(Error::conflict("binding missing"));
    auto stored = decode_binding(**record);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (stored->generation != generation) {
      co_return std::unexpected(Error::conflict("binding lifecycle changed"));
    }
    if (stored->phase == BindingPhase::Deleting) co_return std::move(*stored);
    stored->phase = BindingPhase::Deleting;
    std::vector<Check> checks;
    // The write applies only if the record still has the revision just read. When another writer
    // got in first, the commit yields false and the next round starts from a fresh read, up to
    // kDeleteAttempts rounds.
    checks.push_back(check(*key, (*record)->revision));
    std::vector<Put> puts;
    puts.push_back(put(*key, *stored));
    auto tx = Transaction::make(std::move(checks), std::move(puts));
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    auto applied = co_await repository_->commit(*tx);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (*applied) co_return std::move(*stored);
  }
  co_return std::unexpected(Error::conflict("binding deletion contention"));
}

// Expects the binding returned by begin_delete. Success means that this generation is no longer
// stored, including when an earlier call had already removed it.
asio::awaitable<Result<void>> AgentState::finish_delete(AgentBinding binding) const {
  auto key = binding_key(binding.scope);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto record = co_await repository_->get(*key);
  if (!record) co_return std::unexpected(std::move(record.error()));
  Result<void> ok;
  if (!*record) co_return ok;  // already gone
  auto stored = decode_binding(**record);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (stored->generation != binding.generation) co_return ok;  // a newer binding: not ours
  // A binding that is still Active has not been through begin_delete and is refused here, so
  // removal can't skip the marking step.
  if (stored->phase != BindingPhase::Deleting || stored->environment_id != binding.environment_id) {
    co_return std::unexpected(Error::conflict("binding deletion identity mismatch"));
  }
  auto lkey = launch_key(binding.scope);
  if (!lkey) co_return std::unexpected(std::move(lkey.error()));
  // The record is fetched raw and not through launch_config: only its revision is needed, so
  // deletion works without a credential key.
  auto launch = co_await repository_->get(*lkey);
  if (!launch) co_return std::unexpected(std::move(launch.error()));

  std::vector<Check> checks;
  checks.push_back(check(*key, (*record)->revision));
  std::vector<Key> deletes;
  deletes.push_back(*key);
  // If there is no launch record, nothing is checked for its key. The check on the binding's
  // revision covers that case, because creation adds a launch record only while the binding is
  // absent.
  if (*launch) {
    checks.push_back(check(*lkey, (*launch)->revision));
    deletes.push_back(*lkey);
  }
  std::vector<Put> none;
  // Both deletes share one transaction, so a refusal leaves binding and launch record both in
  // place, and the caller can call again to read fresh revisions.
  auto tx = Transaction::with_deletes(std::move(checks), std::move(none), std::move(deletes));
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  auto applied = co_await repository_->commit(*tx);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  if (!*applied) co_return std::unexpected(Error::conflict("binding changed during deletion"));
  co_return ok;
}

}  // namespace qor::agent::store
