// qor-devplane: the development control plane as a process, for scripts/run
// and manual end-to-end runs. Prints "address=<host>:<port>" on one line of
// standard output once it serves, then "epoch=<n>" (the epoch a discovery
// record for the ingress must carry), then runs until SIGINT or SIGTERM.
// Plain gRPC, or mutual TLS with --tls-ca, --tls-cert and --tls-key.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/devplane/devplane.hpp"

namespace {

// The relay's upstream addresses: HOST:PORT with a port 1 to 65535, checked
// once here so that the relay can split them without failing.
std::string host_port(const std::string& value) {
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return "expected HOST:PORT";
  const std::string port = value.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
      std::stoul(port) > 65535)
    return "expected HOST:PORT with a port 1 to 65535";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development control plane for qor"};
  qor::testing::DevPlaneOptions options;
  std::string keys_file;
  long long start_delay_ms = 1000;
  long long node_valid_for_ms = 3000;
  app.add_option("--listen", options.listen, "host:port to bind; port 0 picks a free port")
      ->capture_default_str();
  app.add_option("--api-keys", keys_file,
                 "JSON file mapping API keys to {\"tenant_id\", \"administrator\"}");
  app.add_option("--start-delay-ms", start_delay_ms, "time until a created environment runs")
      ->capture_default_str()
      ->check(CLI::Range(0LL, 3600LL * 1000));
  app.add_option("--nodes", options.nodes, "number of simulated nodes")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000}));
  app.add_option("--node-valid-for-ms", node_valid_for_ms,
                 "valid_for_millis of node directory messages")
      ->capture_default_str()
      ->check(CLI::Range(30LL, 3600LL * 1000));
  app.add_flag("--relay", options.relay,
               "run a node relay with a small HTTP service per running environment");
  app.add_option("--execd-address", options.execd_address,
                 "host:port of the exec daemon that relay CONNECTs to port 50090 reach "
                 "(default: a built-in one per environment)")
      ->check(host_port);
  std::string service_address;
  app.add_option("--service-address", service_address,
                 "HOST:PORT: with --relay, CONNECTs to any environment port except the exec "
                 "daemon's reach this service")
      ->check(host_port);
  app.add_option("--ssh-upstream", options.ssh_upstream,
                 "host:port of the SSH server behind every environment's port 22 (with --relay)")
      ->check(host_port);
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
  auto* ca_option = app.add_option("--tls-ca", tls_ca,
                                   "PEM roots of the clients' certificates: serve mutual TLS "
                                   "instead of plain gRPC (with --tls-cert and --tls-key)");
  auto* cert_option =
      app.add_option("--tls-cert", tls_cert, "PEM certificate chain of the gRPC port");
  auto* key_option = app.add_option("--tls-key", tls_key, "PEM key of --tls-cert");
  ca_option->needs(cert_option, key_option);
  cert_option->needs(ca_option, key_option);
  key_option->needs(ca_option, cert_option);
  CLI11_PARSE(app, argc, argv);
  if (!tls_ca.empty()) {
    auto read = [](const std::string& path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return in ? text.str() : std::string();
    };
    qor::testing::DevPlaneOptions::Tls tls{
        .ca = read(tls_ca), .certificate = read(tls_cert), .private_key = read(tls_key)};
    if (tls.ca.empty() || tls.certificate.empty() || tls.private_key.empty()) {
      fmt::print(stderr, "Error: cannot read the TLS files\n");
      return 1;
    }
    options.tls = std::move(tls);
  }
  if (!service_address.empty()) {
    const auto colon = service_address.rfind(':');
    options.service_address.emplace(
        service_address.substr(0, colon),
        static_cast<std::uint16_t>(std::stoul(service_address.substr(colon + 1))));
  }
  options.start_delay = std::chrono::milliseconds(start_delay_ms);
  options.node_valid_for = std::chrono::milliseconds(node_valid_for_ms);

  if (!keys_file.empty()) {
    auto keys = qor::testing::read_api_keys_file(keys_file);
    if (!keys) {
      fmt::print(stderr, "Error: {}\n", keys.error());
      return 1;
    }
    options.keys = std::move(*keys);
  }

  // Block the stop signals before any server thread exists, so they all reach
  // the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qor::testing::DevPlane plane(std::move(options));
  if (auto started = plane.start(); !started) {
    fmt::print(stderr, "Error: {}\n", started.error());
    return 1;
  }
  fmt::print("address={}\nepoch={}\n", plane.address(), plane.epoch());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  plane.stop();
  return 0;
}
