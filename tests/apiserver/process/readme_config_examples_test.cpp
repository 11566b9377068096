// The example files of docs/deploying.md and docs/configuration.md, read by the readers
// the process uses for them and checked by their start-up checks: an example
// that an operator copies must start the process as far as its file goes.

#include <gtest/gtest.h>

#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <string>

#include "agent/config/agent_config.hpp"
#include "apiserver/process/config.hpp"
#include "ingress/accounts/config.hpp"
#include "ingress/config/proxy_route.hpp"
#include "ingress/files/file_access.hpp"
#include "ingress/ssh/config.hpp"
#include "ingress/vornix/config.hpp"
#include "json/reader.hpp"

namespace {

// Adds the blocks of one document to `out`.
void read_examples(std::istream& in, std::map<std::string, std::string>& out) {
  std::string line;
  std::string name;
  std::string block;
  bool started = false;
  auto finish = [&] {
    if (!name.empty()) out[name] = block;
    name.clear();
    block.clear();
    started = false;
  };
  const std::string marker = "<!-- example: ";
  while (std::getline(in, line)) {
    if (line.starts_with(marker)) {
      finish();
      name = line.substr(marker.size(), line.find(' ', marker.size()) - marker.size());
      continue;
    }
    if (name.empty()) continue;
    if (line.starts_with("    ")) {
      block += line.substr(4) + "\n";
      started = true;
    } else if (!line.empty() || started) {
      finish();
    }
  }
  finish();
}

// name -> text of every block that follows "<!-- example: NAME -->" in the
// documents that hold example files: the indented lines after it, without
// their four spaces.
std::map<std::string, std::string> readme_examples() {
  std::map<std::string, std::string> out;
  for (const char* doc : {"/docs/deploying.md", "/docs/configuration.md"}) {
    std::ifstream in(std::string(QOR_SOURCE_DIR) + doc);
    EXPECT_TRUE(in) << "cannot read " << QOR_SOURCE_DIR << doc;
    read_examples(in, out);
  }
  return out;
}

class ReadmeExamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    examples_ = new std::map<std::string, std::string>(readme_examples());
  }
  static void TearDownTestSuite() {
    delete examples_;
    examples_ = nullptr;
  }
  static const std::string& example(const std::string& name) {
    static const std::string none;
    auto found = examples_->find(name);
    EXPECT_NE(found, examples_->end()) << "no document has the example " << name;
    return found == examples_->end() ? none : found->second;
  }
  static std::map<std::string, std::string>* examples_;
};

std::map<std::string, std::string>* ReadmeExamples::examples_ = nullptr;

TEST_F(ReadmeExamples, ServiceConfigurationReadsAndValidates) {
  auto config = qor::json::parse<qor::apiserver::process::Config>(example("Config"));
  ASSERT_TRUE(config) << config.error().display();
  auto valid = config->validate();
  EXPECT_TRUE(valid) << valid.error();
  // The API serves plain HTTP on loopback, where the ingress's control-plane
  // forwarding (plain HTTP only) reaches it.
  EXPECT_TRUE(config->loopback_http);
  EXPECT_EQ(config->internal_security, qor::transport::SecurityMode::Mtls);
  EXPECT_TRUE(config->discovery.has_value());
  ASSERT_TRUE(config->ingress_control.has_value());
  EXPECT_EQ(config->ingress_control->tls.mode, qor::transport::SecurityMode::Mtls);
}

TEST_F(ReadmeExamples, AgentConfigurationIsEmbeddedMode) {
  auto config = qor::agent::config::parse(example("AgentConfig"));
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_TRUE(config->embedded.has_value());
  EXPECT_FALSE(config->activator.has_value());
  EXPECT_GT(config->timeout_seconds, 0U);
}

TEST_F(ReadmeExamples, EnvironmentFileConfigurationSuitsTheApiServer) {
  auto config = qor::ingress::files::FileAccessConfig::parse(example("FileAccessConfig"));
  ASSERT_TRUE(config) << config.error();
  // qor-apiserver's own environment service is the directory: neither a
  // remote directory nor its keys may be configured beside it.
  EXPECT_FALSE(config->directory.has_value());
  EXPECT_TRUE(config->api_key_envs.empty());
  EXPECT_EQ(config->port, 50090);
}

TEST_F(ReadmeExamples, AgentSessionConfigurationValidates) {
  auto config = qor::ingress::vornix::read_vornix_config(example("VornixConfig"));
  ASSERT_TRUE(config) << config.error().display();
  auto valid = qor::ingress::vornix::validate(*config);
  EXPECT_TRUE(valid) << valid.error().display();
}

TEST_F(ReadmeExamples, AccountConfigurationValidates) {
  auto config = qor::ingress::accounts::read_account_config(example("AccountConfig"));
  ASSERT_TRUE(config) << config.error().display();
  auto valid = config->litellm.validate();
  EXPECT_TRUE(valid);
}

TEST_F(ReadmeExamples, SshConfigurationAndItsKeysLoad) {
  auto config = qor::ingress::ssh::parse_config(example("SshConfig"));
  ASSERT_TRUE(config) << config.error();
  auto inline_grants = qor::ingress::ssh::Grants::load(config->inline_authorized_keys);
  ASSERT_TRUE(inline_grants);
  EXPECT_EQ(inline_grants->size(), 1U);
  auto agent_grants = qor::ingress::ssh::Grants::load(config->agent_authorized_keys);
  ASSERT_TRUE(agent_grants);
  EXPECT_EQ(agent_grants->size(), 1U);
  EXPECT_EQ(config->backend_host_keys.size(), 1U);
}

TEST_F(ReadmeExamples, ReverseProxyRoutesRead) {
  auto routes = qor::ingress::config::parse_proxy_routes(example("ProxyRoutes"));
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->size(), 1U);
}

}  // namespace
