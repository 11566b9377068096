#pragma once
// The one error of the agent-session protocols: a refused frontend frame, a
// refused agent-server response, a full table or an oversized message.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::ingress::session {

// Every frontend frame and agent-server message is at most this many bytes.
inline constexpr std::size_t kFrameLimit = 8'388'608;

class ProtocolError {
 public:
  enum class Kind : unsigned char { Invalid, Capacity, FrameLimit };

  // A broken rule; `message` is one of the fixed texts of the protocols.
  static ProtocolError invalid(std::string_view message) {
    return ProtocolError(Kind::Invalid, message);
  }
  // A full limit.
  static ProtocolError capacity(std::string_view message) {
    return ProtocolError(Kind::Capacity, message);
  }
  static ProtocolError frame_limit() { return ProtocolError(Kind::FrameLimit, {}); }

  Kind kind() const { return kind_; }
  // The message of `Invalid` and `Capacity`, the fixed frame-limit text otherwise.
  std::string display() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  ProtocolError(Kind kind, std::string_view message) : kind_(kind), message_(message) {}

  Kind kind_;
  std::string message_;
};

}  // namespace qor::ingress::session
