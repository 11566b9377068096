/*
 * Checks how an RpcClient turns an address string into an endpoint, in network mode and in mTLS
 * mode. A table runs both clients through accepted and refused addresses and compares the URI, the
 * error and the presence of TLS state. The remaining checks cover IPv6 host splitting and failures
 * that carry a different error kind from a mode mismatch.
 */
#include "transport/rpc.hpp"

#include <gtest/gtest.h>

#include "testing/certs/certs.hpp"

namespace qor::transport {
namespace {

using process::IoErrorKind;
constexpr const char* kMismatch = "internal RPC endpoint does not match configured security mode";

// Reads the PEM files here because ClientTlsConfig takes their text, not their paths.
ClientTlsConfig client_tls(const qor::testing::TestPki& pki, const qor::testing::IssuedCert& id) {
  return ClientTlsConfig{qor::testing::TestPki::read(pki.ca_certificate()),
                         qor::testing::TestPki::read(id.certificate),
                         Secret(qor::testing::TestPki::read(id.private_key)), "localhost"};
}

TEST(RpcEndpoint, AddressTableForBothModes) {
  qor::testing::TestPki pki;
  const auto id = pki.issue("apiserver");
  const RpcClient network = RpcClient::network(Principal::apiserver());
  const RpcClient mtls = RpcClient::mtls(client_tls(pki, id));
  struct Case {
    const RpcClient* client;
    std::string address;
    std::string uri;  // empty: fails with the mismatch text
  };
  const Case cases[] = {
      {&network, "10.0.0.5:7443", "http://10.0.0.5:7443"},
      {&network, "https://10.0.0.5:7443", ""},
      {&network, "HTTP://10.0.0.5:7443", "HTTP://10.0.0.5:7443"},
      {&network, "http://user@10.0.0.5:7443", ""},
      {&network, "http://user:pw@10.0.0.5:7443", ""},
      {&network, "http://10.0.0.5:7443/api", ""},
      {&network, "http://10.0.0.5:7443?x=1", ""},
      {&network, "http://10.0.0.5:7443/", "http://10.0.0.5:7443/"},
      {&network, "http://10.0.0.5", "http://10.0.0.5"},
      {&network, "grpc://10.0.0.5:7443", ""},
      {&network, "coordinator.internal:7443", "http://coordinator.internal:7443"},
      {&mtls, "10.0.0.5:7443", "https://10.0.0.5:7443"},
      {&mtls, "http://10.0.0.5:7443", ""},
      {&mtls, "HTTPS://localhost:7443/", "HTTPS://localhost:7443/"},
      {&mtls, "grpc://10.0.0.5:7443", ""},
  };
  for (const auto& c : cases) {
    auto ep = c.client->endpoint(c.address);
    if (c.uri.empty()) {
      ASSERT_FALSE(ep.has_value()) << c.address;
      EXPECT_EQ(ep.error().kind(), IoErrorKind::InvalidInput) << c.address;
      EXPECT_EQ(ep.error().display(), kMismatch) << c.address;
    } else {
      ASSERT_TRUE(ep.has_value()) << c.address << ": " << ep.error().display();
      EXPECT_EQ(ep->uri, c.uri);
      // The client pointer doubles as the mode marker: TLS state must be present for mtls and
      // absent for network.
      EXPECT_EQ(ep->tls.has_value(), c.client == &mtls);
      EXPECT_EQ(ep->ssl_context != nullptr, c.client == &mtls);
    }
  }
  // The brackets of an IPv6 literal are dropped from host but stay in authority, where they
  // separate the address's colons from the port's.
  auto parts = network.endpoint("[::1]:9000");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->host, "::1");
  EXPECT_EQ(parts->port, 9000);
  EXPECT_EQ(parts->authority, "[::1]:9000");
}

TEST(RpcEndpoint, OtherFailures) {
  const RpcClient network = RpcClient::network(Principal::apiserver());
  auto unparsable = network.endpoint("http://10.0.0.5:7443 x");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().kind(), IoErrorKind::Other);
  // 99999 is above 65535, the largest TCP port.
  auto bad_port = network.endpoint("10.0.0.5:99999");
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_EQ(bad_port.error().kind(), IoErrorKind::Other);

  // Invalid PEM surfaces only when the settings are applied to an endpoint.
  const RpcClient garbled =
      RpcClient::mtls(ClientTlsConfig{"not pem", "not pem", Secret("no"), "s"});
  auto ep = garbled.endpoint("10.0.0.5:7443");
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().kind(), IoErrorKind::Other);
  EXPECT_FALSE(ep.error().display().empty());
}

}  // namespace
}  // namespace qor::transport
