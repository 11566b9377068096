#pragma once
// Reads the session's answered request ids remembered, and whether a frontend
// request id is in use (pending or remembered).

#include <cstddef>
#include <string_view>

#include "ingress/session/session.hpp"

namespace qor::ingress::session {

class SessionPeer {
 public:
  static std::size_t retired(const Session& session) { return session.retired_.size(); }
  static bool active(const Session& session, std::string_view id) {
    return session.active_ids_.contains(id);
  }
};

}  // namespace qor::ingress::session
