// The assembly's fixed order on real sockets: every failing step stops it
// with its own text, and the listeners bound before it are closed again.

#include <fmt/format.h>

#include <functional>

#include "fixture.hpp"
#include "ingress/assembly/agent_step.hpp"
#include "ingress/coordinator/coordinator_connection.hpp"
#include "ingress/files/file_access.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::assembly::testing {
namespace {

class AssemblyTest : public AssemblyFixture {};

struct FailureCase {
  const char* name;
  // Changes the configuration (and the environment) so that one step fails;
  // returns the text that step gives.
  std::function<std::string(AssemblyTest&, config::IngressConfig&, config::ControlConfig&)>
      break_it;
};

TEST_F(AssemblyTest, EachFailingStepStopsWithItsTextAndFreesTheBoundPorts) {
  constexpr const char* kInUse = "Address already in use (os error 98)";
  std::vector<int> held;
  const std::vector<FailureCase> cases = {
      {"TLS bind",
       [&](AssemblyTest&, config::IngressConfig& c, config::ControlConfig&) {
         held.push_back(listen_on(c.tls_bind.port));
         return std::string(kInUse);
       }},
      {"plain bind equal to the TLS bind",
       [&](AssemblyTest&, config::IngressConfig& c, config::ControlConfig&) {
         c.plain_bind = c.tls_bind;
         return std::string(kInUse);
       }},
      {"health bind",
       [&](AssemblyTest&, config::IngressConfig& c, config::ControlConfig&) {
         held.push_back(listen_on(c.health_bind.port));
         return std::string(kInUse);
       }},
      {"unreadable certificate",
       [&](AssemblyTest& t, config::IngressConfig& c, config::ControlConfig&) {
         c.tls_cert = t.pki.dir() + "/missing.pem";
         return transport::http_server_acceptor(c.tls_cert, c.tls_key, std::nullopt, {"http/1.1"})
             .error()
             .display();
       }},
      {"empty certificate",
       [&](AssemblyTest& t, config::IngressConfig& c, config::ControlConfig&) {
         c.tls_cert = t.pki.write("empty.pem", "");
         return std::string("TLS certificate file is empty");
       }},
      {"coordinator link settings",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig& control) {
         control.rpc_timeout_seconds = 0;
         return coordinator::CoordinatorConnection::make(t.ioc.get_executor(), control).error();
       }},
      {"node pool settings",
       [&](AssemblyTest& t, config::IngressConfig& c, config::ControlConfig&) {
         c.node_security_mode = config::IngressNodeSecurityMode::Mtls;
         c.node_tls_ca = t.pki.dir() + "/no-ca.pem";
         c.node_tls_client_cert = t.cert.certificate;
         c.node_tls_client_key = t.cert.private_key;
         c.node_tls_server_name = "localhost";
         return c.h2_pool_config().error().display();
       }},
      {"file access configuration not JSON",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         ::setenv(kFilesConfigVar, t.pki.write("files-bad.json", "{\"port\":").c_str(), 1);
         return std::string("invalid Environment file configuration");
       }},
      {"file access port other than the direct port",
       [&](AssemblyTest& t, config::IngressConfig& c, config::ControlConfig&) {
         c.direct_port = 50090;
         ::setenv(
             kFilesConfigVar,
             t.pki.write("files-port.json", R"({"port":50091,"token_env":"EXECD_TOKEN"})").c_str(),
             1);
         return std::string("Environment file port must match Ingress direct port");
       }},
      {"file access without a directory",
       [&](AssemblyTest& t, config::IngressConfig& c, config::ControlConfig&) {
         // Without the API server's environment service the file must name
         // a directory of its own.
         c.direct_port = 50090;
         ::setenv(
             kFilesConfigVar,
             t.pki.write("files-nodir.json", R"({"port":50090,"token_env":"EXECD_TOKEN"})").c_str(),
             1);
         return files::load_file_access(50090, nullptr).error();
       }},
      {"agent configuration missing",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         ::setenv(kAgentConfigVar, (t.pki.dir() + "/no-agent.json").c_str(), 1);
         return std::string("No such file or directory (os error 2)");
       }},
      {"agent configuration set but empty",
       [&](AssemblyTest&, config::IngressConfig&, config::ControlConfig&) {
         ::setenv(kAgentConfigVar, "", 1);
         return std::string("No such file or directory (os error 2)");
       }},
      {"agent configuration not JSON",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         ::setenv(kAgentConfigVar, t.pki.write("agent-bad.json", "{\"timeout_seconds\":").c_str(),
                  1);
         return std::string(kInvalidAgentConfig);
       }},
      {"embedded activator without the environment service",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         // The Redis address is unreachable: the check comes before any command.
         ::setenv(kAgentConfigVar,
                  t.pki
                      .write("agent-embedded.json",
                             R"({"embedded":{"redis_url":"redis://127.0.0.1:1/",)"
                             R"("namespace":"a","sandbox_network":[[],[],false,[]]}})")
                      .c_str(),
                  1);
         return std::string(kEmbeddedNeedsEnvironment);
       }},
      {"remote activators refused by the agent API",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         const std::string text = R"({"activator":{"token_env":"QOR_ASSEMBLY_TEST_UNSET"}})";
         ::unsetenv("QOR_ASSEMBLY_TEST_UNSET");
         ::setenv(kAgentConfigVar, t.pki.write("agent-remote.json", text).c_str(), 1);
         auto made = ::qor::ingress::agent::AgentApi::make(t.ioc.get_executor(),
                                                           *::qor::agent::config::parse(text));
         return made ? std::string("(accepted)") : made.error().display();
       }},
      {"agent-session configuration not readable as one",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         ::setenv(kSessionConfigVar, t.pki.write("session.json", "{}").c_str(), 1);
         return std::string("invalid Vornix configuration");
       }},
      {"agent-session service without the agent API",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         ::setenv(kSessionConfigVar,
                  t.pki
                      .write("session-ok.json",
                             R"({"tenant":"t","agent_type":"a","template":"p","version":"1",)"
                             R"("allowed_hosts":["agent.example"]})")
                      .c_str(),
                  1);
         return std::string("Vornix requires QOR_AGENT_CONFIG");
       }},
      {"SSH configuration not readable as one",
       [&](AssemblyTest& t, config::IngressConfig&, config::ControlConfig&) {
         ::setenv(kSshConfigVar, t.pki.write("ssh.json", "{}").c_str(), 1);
         return std::string("invalid SSH configuration");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kSideVariables) ::unsetenv(v);
    auto config = ingress_config();
    auto control = control_config();
    const std::string expected = c.break_it(*this, config, control);
    const std::vector<std::uint16_t> ports = {config.tls_bind.port, config.plain_bind.port,
                                              config.health_bind.port};
    auto bound = bind(std::move(config), std::move(control));
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().display(), expected);
    for (int fd : held) ::close(fd);
    held.clear();
    for (auto port : ports) EXPECT_FALSE(bound_here(port)) << "port " << port << " still bound";
  }
}

TEST_F(AssemblyTest, WithoutSideConfigurationsTheCoreIsBoundAndListening) {
  // A side variable whose value is not valid UTF-8 counts as unset.
  const std::vector<const char*> unset_forms = {nullptr, "\xff\xfe"};
  for (const char* form : unset_forms) {
    SCOPED_TRACE(form ? "not UTF-8" : "unset");
    for (const char* v : kSideVariables) {
      if (form) {
        ::setenv(v, form, 1);
      } else {
        ::unsetenv(v);
      }
    }
    auto config = ingress_config();
    config.port_host_domain.reset();
    const auto tls = config.tls_bind.port, plain = config.plain_bind.port,
               health = config.health_bind.port;
    auto bound = bind(std::move(config), control_config());
    ASSERT_TRUE(bound.has_value()) << bound.error().display();
    EXPECT_NE(bound->ingress, nullptr);
    EXPECT_NE(bound->coordinator, nullptr);
    EXPECT_NE(bound->tls_acceptor, nullptr);
    EXPECT_EQ(bound->agent_api, nullptr);
    EXPECT_TRUE(bound->extra_listeners.empty());
    EXPECT_FALSE(bound->ingress->settings().route_settings().port_host_domain.has_value());
    // Every forwarding family has its handler (the agent families answer
    // "disabled" without an agent API).
    using pipeline::Family;
    for (auto family :
         {Family::PortHostDirect, Family::ManagedError, Family::ManagedGate, Family::CommandWatch,
          Family::Connect, Family::ReverseProxy, Family::ControlPlane, Family::Direct}) {
      EXPECT_NE(bound->ingress->families().handler(family), nullptr)
          << pipeline::family_name(family);
    }
    EXPECT_EQ(bound->config.tls_bind.port, tls);
    // Connections wait in the listen queue until the run accepts them.
    for (auto port : {tls, plain, health}) {
      EXPECT_TRUE(accepts(port)) << port;
      EXPECT_TRUE(bound_here(port)) << port;
    }
    // The route store does not know anything before the subscription runs.
    EXPECT_FALSE(bound->route_store->ready());
    EXPECT_FALSE(bound->ingress->ready());
    bound = std::unexpected(IngressError("released"));
    for (auto port : {tls, plain, health}) EXPECT_FALSE(bound_here(port)) << port;
  }
}

TEST_F(AssemblyTest, EmbeddedActivatorChecksComeBeforeAnyRedisCommand) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  const std::string embedded =
      R"("embedded":{"redis_url":"redis://127.0.0.1:1/","namespace":"a",)"
      R"("sandbox_network":{"sandbox_cidrs":[],"internal_cidrs":[],"public_egress":false,)"
      R"("egress_allow":[]}})";
  const std::vector<Case> cases = {
      {"both modes", "{" + embedded + R"(,"activator":{"token_env":"T"}})", kExactlyOneMode},
      {"no embedded section", R"({"timeout_seconds":5})", kEmbeddedRequired},
      {"zero timeout", "{" + embedded + R"(,"timeout_seconds":0})", kBadTimeout},
      {"timeout beyond the clock", "{" + embedded + R"(,"timeout_seconds":18446744073709551615})",
       kBadTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ::qor::agent::config::parse(c.json);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    auto built = await(new_embedded(std::move(*config), nullptr));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().display(), c.error);
  }
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
