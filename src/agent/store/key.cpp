/*
 * Builds the texts that name records and binding indexes, refusing bad parts before they are
 * encoded.
 */
#include "agent/core/identity.hpp"
#include "agent/store/model.hpp"

namespace qor::agent::store {

namespace {
constexpr std::string_view kInvalidKey = "invalid record key";
constexpr std::size_t kMaxComponent = 2048;
}  // namespace

Result<Index> Index::bindings(std::string_view tenant, std::string_view templ,
                              std::string_view version) {
  for (auto part : {tenant, templ, version}) {
    if (auto ok = identifier(part, "index scope"); !ok) {
      return std::unexpected(Error::invalid(std::move(ok.error())));
    }
  }
  const std::vector<std::string> parts{std::string(tenant), std::string(templ),
                                       std::string(version)};
  return Index{"bindings:" + encode_key(parts)};
}

Result<Key> Key::make(std::string_view kind, const std::vector<std::string>& components) {
  if ((kind != "template" && kind != "binding" && kind != "binding-launch") || components.empty()) {
    return std::unexpected(Error::invalid(std::string(kInvalidKey)));
  }
  for (const auto& c : components) {
    if (c.empty() || c.size() > kMaxComponent) {
      return std::unexpected(Error::invalid(std::string(kInvalidKey)));
    }
  }
  Key key;
  // The first three components are the tenant, template and version that select the index. One
  // that breaks the identity rule fails with that rule's message, not with "invalid record key". A
  // binding key of any other length gets no index, so a commit does not add it to one.
  if (kind == "binding" && components.size() == 4) {
    auto index = Index::bindings(components[0], components[1], components[2]);
    if (!index) return std::unexpected(std::move(index.error()));
    key.index = std::move(*index);
  }
  // The kind is part of the text, so equal components under "template" and "binding" name two
  // different records.
  key.text = std::string(kind) + ":" + encode_key(components);
  return key;
}

}  // namespace qor::agent::store
