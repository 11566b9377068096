#pragma once
// For ingress tests whose routes need no credential: a verifier that knows no
// key, and a bounded wait for a condition another thread makes true.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <thread>

#include "ingress/auth/authenticator.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::test_support {

// Every API key is refused.
class NoCredentials final : public auth::CredentialVerifier {
 public:
  std::string describe() const override { return "none"; }
  boost::asio::awaitable<auth::AuthResult> verify(std::string) override {
    auth::AuthResult refused = std::unexpected(auth::AuthError::invalid_token("API key rejected"));
    co_return refused;
  }
};

// Polls `f` until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + ::qor::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace qor::ingress::test_support
