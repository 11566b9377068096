#pragma once
// The account service as the agent-session entry point and the bridge see it.
// One object (the account service) implements it; it is shared through a
// std::shared_ptr and may be called from any thread and any number of tasks
// at once. No operation bounds its own time: callers that need a limit
// impose it (the session guard does).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "agent/core/launch.hpp"
#include "ingress/accounts/error.hpp"
#include "ingress/accounts/messages.hpp"
#include "ingress/accounts/token.hpp"

namespace qor::ingress::accounts {

// Borrowed arguments (tokens, principals) must outlive the returned awaitable.
class BusinessAuth {
 public:
  virtual ~BusinessAuth() = default;

  // Firm account login: exchanges the authorization code and opens a session.
  virtual boost::asio::awaitable<Result<LoginResponse>> login(LoginRequest request) = 0;
  // App-developer platform login: verifies the access token and opens a session.
  virtual boost::asio::awaitable<Result<LoginResponse>> okw_login(OkwLoginRequest request) = 0;
  // The owner of a live session token.
  virtual boost::asio::awaitable<Result<Principal>> authenticate(std::string_view token) = 0;
  // Whether the principal's session still stands, unchanged.
  virtual boost::asio::awaitable<Status> check(const Principal& principal) = 0;
  // Revokes the session of a token; an unknown token is no error.
  virtual boost::asio::awaitable<Status> logout(std::string_view token) = 0;
  // The user's model budget.
  virtual boost::asio::awaitable<Result<QuotaResponse>> quota(const Principal& principal) = 0;
  // The private launch configuration of the user's agent environment.
  virtual boost::asio::awaitable<Result<::qor::agent::launch::LaunchConfig>> launch_config(
      const Principal& principal) = 0;
  // Ends the service's own background work once no caller is left, waiting
  // up to `bound` for it; false when some is still running then. Nothing to
  // wait for by default.
  virtual boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);
};

}  // namespace qor::ingress::accounts
