#pragma once
// One SSH connection's handler state: what authentication fixed and the
// flags of the one session channel a connection may carry. It lives on the
// thread that owns the connection's SSH session; its fields are plain,
// without locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ingress/ssh/auth.hpp"
#include "ingress/ssh/config.hpp"

namespace qor::ingress::server {
class Ingress;
}  // namespace qor::ingress::server
namespace qor::ingress::agent {
class AgentApi;
}  // namespace qor::ingress::agent

namespace qor::ingress::ssh {

class ThreadGroup;

struct Connection {
  std::shared_ptr<const server::Ingress> ingress;
  std::shared_ptr<const agent::AgentApi> agent_api;
  std::shared_ptr<const Settings> settings;
  // The owner of the connection's session thread and of its terminal's
  // backend thread (the listener's).
  std::shared_ptr<ThreadGroup> threads;
  // Empty until a signed public-key request has been accepted.
  std::optional<SessionTarget> target;
  bool session_open = false;
  bool pty_granted = false;
  bool shell_started = false;
  // Authentication attempts counted so far (refused requests).
  int auth_attempts = 0;
};

}  // namespace qor::ingress::ssh
