#pragma once
// What the SSH listener's tests share: keys made by ssh-keygen in a scratch
// directory, configuration files written from them, and the OpenSSH client
// run against a listener with a fresh known-hosts state.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/command/run_command.hpp"
#include "tests/apiserver/process/process_harness.hpp"

namespace qor::ingress::ssh::testing {

using apiserver::testing::process::Scratch;
using nlohmann::json;

// One key pair made by ssh-keygen: the private key file, and the public key
// line as the configuration takes it.
struct KeyPair {
  std::string private_path;
  std::string public_line;
};

inline std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline KeyPair make_key(const Scratch& scratch, const std::string& name,
                        const std::string& type = "ed25519", const std::string& passphrase = "") {
  KeyPair key;
  key.private_path = scratch.dir() + "/" + name;
  auto made = qor::testing::run_command(fmt::format(
      "ssh-keygen -q -t {} -N '{}' -C '{}@test' -f '{}' </dev/null >/dev/null 2>&1 && cat '{}.pub'",
      type, passphrase, name, key.private_path, key.private_path));
  EXPECT_EQ(made.exit_code, 0) << "ssh-keygen failed for " << name;
  key.public_line = trim_line(made.output);
  return key;
}

// The OpenSSH client, non-interactive, trusting any host key, offering only
// `key`. Its standard output and standard error together, and its exit code.
inline qor::testing::CommandResult run_ssh(int port, const std::string& user, const KeyPair& key,
                                           const std::string& extra = "-tt",
                                           const std::string& stdin_text = "") {
  const std::string command = fmt::format(
      "printf '%s' '{}' | timeout {} ssh {} -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o IdentityAgent=none "
      "-o ConnectTimeout=30 -F /dev/null -i '{}' -p {} -l '{}' {} 127.0.0.1 2>&1",
      stdin_text, std::getenv("QOR_SSH_TEST_VERBOSE") ? 10 : 90,
      std::getenv("QOR_SSH_TEST_VERBOSE") ? "-v" : "", key.private_path, port, user, extra);
  return qor::testing::run_command(command);
}

}  // namespace qor::ingress::ssh::testing
