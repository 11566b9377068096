// The ingress keeps the exec daemon access it is given.

#include "ingress/files/execd_access.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "ingress/server/ingress.hpp"

namespace qor::ingress::server {
namespace {

namespace asio = boost::asio;

// Refuses whatever credential it gets, which is enough here because the test sends no requests.
class NoVerifier final : public auth::CredentialVerifier {
 public:
  std::string describe() const override { return "none"; }
  asio::awaitable<auth::AuthResult> verify(std::string) override {
    auth::AuthResult refused = std::unexpected(auth::AuthError::invalid_token("API key rejected"));
    co_return refused;
  }
};

class AllowAll final : public files::EnvironmentDirectory {
 public:
  // Returns a default-constructed result without looking at either argument.
  asio::awaitable<files::AuthorizeResult> authorize(std::string, std::string) const override {
    files::AuthorizeResult ok;
    co_return ok;
  }
};

// Each call makes a fresh store, shared by the resolver and the ingress so that both see the same
// routes.
std::shared_ptr<Ingress> make_ingress() {
  auto store = std::make_shared<routing::RouteStore>();
  return std::make_shared<Ingress>(
      routing::IngressRouteResolver(store), store,
      auth::IngressAuthenticator::with_verifier(std::make_shared<NoVerifier>()), 50090, 8765,
      "127.0.0.1:1", std::vector<config::StaticRoute>{});
}

TEST(IngressExecdAccess, KeepsTheAccessItIsGiven) {
  auto made = files::ExecdAccess::make(std::make_shared<AllowAll>(), 50090, "token");
  // Stops here on failure, since the next line dereferences the result.
  ASSERT_TRUE(made);
  auto access = std::make_shared<const files::ExecdAccess>(std::move(*made));

  auto none = make_ingress();
  // Without with_execd_access the setting stays null.
  EXPECT_EQ(none->settings().execd_access(), nullptr);

  auto given = make_ingress();
  given->with_execd_port(7000).with_execd_access(access);
  EXPECT_EQ(given->settings().execd_access(), access);
  // The access keeps the port it was made with, 50090, although the ingress itself was set to
  // 7000.
  EXPECT_EQ(given->settings().execd_access()->port(), 50090);
}

}  // namespace
}  // namespace qor::ingress::server
