// qor-idp: the test identity provider and model proxy of the agent-session
// service as a process, for scripts/run and manual runs. The client secret
// and the model proxy's administrator key come from the environment
// (QOR_IDP_CLIENT_SECRET, QOR_IDP_MODEL_ADMIN_KEY), never from the command
// line. Once both servers listen it prints one "name=value" line each:
// oauth_base_url, issuer, client_id, model_proxy_url, ca_certificate and
// authorize_url, then runs until SIGINT or SIGTERM.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "testing/idp/idp.hpp"

namespace {

std::string from_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Test identity provider and model proxy for the agent-session service"};
  qor::testing::idp::Options options;
  app.add_option("--client-id", options.client_id, "the OAuth client id the server signs in with")
      ->capture_default_str();
  app.add_option("--issuer", options.issuer, "the iss claim of every ID token (an https URL)")
      ->capture_default_str();
  app.add_option("--address", options.address,
                 "the 127/8 address whose port 443 serves the OAuth service (default: a random "
                 "free one)");
  app.add_option("--user", options.default_user,
                 "the user signed in when the authorization request names none (login_hint)")
      ->capture_default_str();
  app.add_option("--display-name", options.display_name, "the default user's display name")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  options.client_secret = from_env("QOR_IDP_CLIENT_SECRET");
  options.model_admin_key = from_env("QOR_IDP_MODEL_ADMIN_KEY");
  if (options.client_secret.empty() || options.model_admin_key.empty()) {
    fmt::print(stderr, "Error: QOR_IDP_CLIENT_SECRET and QOR_IDP_MODEL_ADMIN_KEY must be set\n");
    return 1;
  }

  // Block the stop signals before any server thread exists, so they all reach
  // the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qor::testing::idp::IdentityProvider idp(options);
  if (auto started = idp.start(); !started) {
    fmt::print(stderr, "Error: {}\n", started.error());
    return 1;
  }
  fmt::print(
      "oauth_base_url={}\nissuer={}\nclient_id={}\nmodel_proxy_url={}\nca_certificate={}\n"
      "authorize_url={}/oauth2/v3/authorize?client_id={}\n",
      idp.oauth_base_url(), idp.issuer(), options.client_id, idp.model_proxy_url(),
      idp.ca_certificate(), idp.oauth_base_url(), options.client_id);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
