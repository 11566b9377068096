#pragma once
// A member of a frame that must be a JSON object, read whole (nesting is
// bounded by the reader's tape); null and every other type are refused.

#include <nlohmann/json_fwd.hpp>
#include <utility>

#include "json/reader.hpp"

namespace qor::ingress::session {

struct ReadObject {
  [[nodiscard]] qor::json::Status operator()(qor::json::Reader& r, nlohmann::json& out) const {
    auto t = r.peek();
    if (!t) return std::unexpected(std::move(t.error()));
    if ((*t)->kind != qor::json::TokenKind::BeginObject) {
      (void)r.next();
      return std::unexpected(r.invalid_type(**t, "a map"));
    }
    return qor::json::read_json(r, out);
  }
};

}  // namespace qor::ingress::session
