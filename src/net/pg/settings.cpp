/*
 * Parses a connection string through libpq into an ordered list of keywords and secret values,
 * which set and get then search linearly by exact keyword.
 */
#include "net/pg/settings.hpp"

#include <libpq-fe.h>

#include <memory>

namespace qor::net::pg {

Result<Settings> Settings::parse(std::string_view conninfo) {
  // libpq needs a terminated string, which a string_view does not promise.
  const std::string text(conninfo);
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(text.c_str(), &message), &PQconninfoFree);
  if (!options) {
    // Copied before libpq's buffer is freed; the fallback covers a failure without a message.
    std::string reason = message != nullptr ? message : "connection string rejected";
    if (message != nullptr) PQfreemem(message);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    return std::unexpected(PgError(PgError::Kind::Configuration, std::move(reason)));
  }
  Settings out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    // Keywords without a value are skipped, so get returns nullopt for them and callers supply
    // their own default.
    if (o->val != nullptr) out.entries_.emplace_back(o->keyword, transport::Secret(o->val));
  }
  return out;
}

void Settings::set(std::string_view keyword, std::string value) {
  for (auto& [key, current] : entries_) {
    if (key == keyword) {
      current = transport::Secret(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::string(keyword), transport::Secret(std::move(value)));
}

std::optional<std::string> Settings::get(std::string_view keyword) const {
  for (const auto& [key, value] : entries_) {
    if (key == keyword) return value.expose();
  }
  return std::nullopt;
}

}  // namespace qor::net::pg
