#pragma once
// A test identity provider and model proxy for the agent-session service, on
// loopback, for tests and scripts/run (as the `qor-idp` binary):
//
// - The firm's OAuth service: HTTPS on port 443 of a 127/8 address (the
//   signing keys must be served on port 443 of the OAuth host), with
//     GET  /oauth2/v3/authorize   sign-in: hands out a one-time authorization
//                                 code for the user named by "login_hint" (or
//                                 the default user); with a loopback
//                                 "redirect_uri" a 302 to it carrying "code"
//                                 and "state", without one a JSON {"code"}
//     POST /oauth2/v3/token       the code exchange: client id and secret in
//                                 the form, answers an RS256 ID token
//     GET  /.well-known/openid-configuration, GET /keys   discovery, key set
// - The model proxy's management API: HTTPS on a free loopback port; users
//   and keys in memory, every call with the administrator key as bearer.
//
// Both present certificates of a throw-away authority (ca_certificate()),
// which the server under test must trust. Test-only: nothing here is fit for
// real identities or keys.
//
//   qor::testing::idp::IdentityProvider idp({.client_secret = "s", .model_admin_key = "k"});
//   if (auto started = idp.start(); !started) ...;
//   env QOR_BRIXEL_OAUTH_BASE_URL=idp.oauth_base_url(), QOR_BRIXEL_ID_TOKEN_ISSUER=idp.issuer(),
//       SSL_CERT_FILE=idp.ca_certificate(), management_url=idp.model_proxy_url()

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace qor::testing::idp {

struct Options {
  std::string client_id = "qor-dev-client";
  std::string client_secret;    // required
  std::string model_admin_key;  // required
  std::string issuer = "https://accounts.qor.test";
  // The 127/8 address whose port 443 serves the OAuth service; empty picks
  // a random one that is free.
  std::string address;
  std::string default_user = "dev-user";
  std::string display_name = "Dev User";
  // How long an authorization code and an ID token stay valid.
  std::chrono::seconds code_lifetime{600};
  std::chrono::seconds token_lifetime{600};
};

class IdentityProvider {
 public:
  explicit IdentityProvider(Options options);
  ~IdentityProvider();
  IdentityProvider(const IdentityProvider&) = delete;
  IdentityProvider& operator=(const IdentityProvider&) = delete;

  // Makes the certificates and the signing key and starts both servers.
  [[nodiscard]] std::expected<void, std::string> start();

  const Options& options() const;
  // https://ADDRESS (port 443).
  std::string oauth_base_url() const;
  const std::string& issuer() const;
  // https://127.0.0.1:PORT
  std::string model_proxy_url() const;
  // The PEM certificate of the authority that signed both servers'.
  std::string ca_certificate() const;
  // The OAuth server's own PEM certificate (for pinning it in a browser).
  std::string oauth_certificate() const;
  // Codes handed out and exchanged so far.
  int codes_issued() const;
  int tokens_issued() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qor::testing::idp
