#pragma once
// A management API answer as the operations tests read it: the status and
// the JSON envelope, with its base64 data decoded on demand.

#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"

namespace qor::apiserver::testing {

struct Answer {
  int status = 0;
  nlohmann::json body;
  // The envelope's data, decoded; null when there is none.
  nlohmann::json data() const {
    if (!body.contains("data") || body["data"].is_null()) return nullptr;
    auto text = base::base64_decode(body["data"].get<std::string>());
    return text ? nlohmann::json::parse(*text) : nlohmann::json("<not base64>");
  }
  const nlohmann::json& error() const { return body["error"]; }
  std::string message() const { return body.value("message", ""); }
};

}  // namespace qor::apiserver::testing
