/*
 * Gives the text of a protocol error, fixed for FrameLimit, whose stored message is empty.
 */
#include "ingress/session/error.hpp"

namespace qor::ingress::session {

std::string ProtocolError::display() const {
  if (kind_ == Kind::FrameLimit) return "Vornix message exceeds AgentServer frame limit";
  return message_;
}

}  // namespace qor::ingress::session
