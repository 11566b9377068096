// qor-execd: the test exec daemon as a process, for scripts/run and manual
// runs beside `qor-devplane --execd-address`. Serves the command watch and
// the file endpoints (execd.hpp) on 127.0.0.1 from an in-memory file system.
// Prints "address=127.0.0.1:<port>" once it serves, then runs until SIGINT
// or SIGTERM.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/execd/execd.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Test exec daemon for qor"};
  std::uint16_t port = 0;
  std::string token_env;
  app.add_option("--port", port, "loopback port to bind; 0 picks a free port")
      ->capture_default_str();
  app.add_option("--token-env", token_env,
                 "name of the environment variable holding the token \"x-auth\" must carry "
                 "(default: any token is accepted)");
  std::vector<std::string> generated;
  app.add_option("--generated-file", generated,
                 "PATH=SIZE: a file of SIZE bytes of generated content at PATH (repeatable); "
                 "any size, nothing is stored");
  CLI11_PARSE(app, argc, argv);

  std::optional<std::string> token;
  if (!token_env.empty()) {
    const char* value = std::getenv(token_env.c_str());
    if (value == nullptr || *value == '\0') {
      fmt::print(stderr, "Error: {} is not set\n", token_env);
      return 1;
    }
    token = value;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qor::testing::ExecdFake execd(std::nullopt, port);
  execd.expect_token(std::move(token));
  for (const auto& spec : generated) {
    const auto eq = spec.rfind('=');
    std::uint64_t size = 0;
    if (eq == std::string::npos || eq == 0 ||
        std::from_chars(spec.data() + eq + 1, spec.data() + spec.size(), size).ec != std::errc()) {
      fmt::print(stderr, "Error: --generated-file wants PATH=SIZE, got {:?}\n", spec);
      return 1;
    }
    execd.put_generated_file(spec.substr(0, eq), size);
  }
  fmt::print("address=127.0.0.1:{}\n", execd.port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
