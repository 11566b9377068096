/*
 * Gives controls that own no tasks an immediately successful stop.
 */
#include "agent/api/control.hpp"

namespace qor::agent_api::activator {

boost::asio::awaitable<bool> Control::stop_within(std::chrono::milliseconds) { co_return true; }

}  // namespace qor::agent_api::activator
