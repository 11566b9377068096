#pragma once
// Which agent sessions the agent server last reported as busy, followed from
// the frames that pass to the frontend and reported in the answer to
// "session.get_metadata". One per bridge, inside its request table; never
// shared.

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ingress/session/error.hpp"
#include "ingress/session/protocol.hpp"

namespace qor::ingress::session::response {

class SessionState {
 public:
  // `capacity`: the most session ids held as busy (positive; checked by the
  // request table).
  explicit SessionState(std::size_t capacity) : capacity_(capacity) {}

  // Follows a processing-status or interrupt-result event about to be sent.
  // A failure changes nothing.
  [[nodiscard]] std::expected<void, ProtocolError> observe(
      const std::optional<nlohmann::json>& frame);
  // Sets `is_processing` in a successful answer to "session.get_metadata".
  void augment_metadata(const protocol::Request& request,
                        std::optional<nlohmann::json>& frame) const;

  std::size_t size() const { return busy_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> busy_;
  std::size_t capacity_;

  friend class SessionStatePeer;  // tests/ingress/session/projection_peer.hpp
};

}  // namespace qor::ingress::session::response
