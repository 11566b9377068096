#pragma once
// Reads whether a session is marked as processing.

#include <string_view>

#include "ingress/session/projection.hpp"

namespace qor::ingress::session::response {

class SessionStatePeer {
 public:
  static bool busy(const SessionState& state, std::string_view session) {
    return state.busy_.contains(session);
  }
};

}  // namespace qor::ingress::session::response
