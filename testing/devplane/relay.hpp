#pragma once
// The node relay of the development plane's simulated nodes: an HTTP/2
// server on loopback that accepts CONNECT streams for running environments
// and carries them to a small HTTP service of that environment, started on
// first use (env_service.hpp: "environment {id}\n" for most requests, a
// WebSocket echo at "/echo"). CONNECTs to port 50090 reach the environment's
// exec daemon (testing/execd), which passes what it does not serve on to the
// same service. CONNECTs to port 22 reach the SSH server given as the SSH
// upstream, when there is one. CONNECTs for environments that do not run get
// 503, and the streams of an environment end when it stops running (paused,
// deleted), as its processes would: every tunnel has a gate of the relay
// that refuses (closes on) bytes from the client that arrive once the
// environment no longer runs, and closes both of its sides a second after
// the stop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

#include "testing/execd/execd.hpp"

namespace qor::testing {

class DevRelay {
 public:
  // `running(environment_id)` tells whether the environment runs now.
  // `execd_address` ("host:port"), when not empty, is where CONNECTs to
  // port 50090 go instead of the environments' own exec daemons. With
  // `service` ("host", port), CONNECTs to any port but the exec daemon's go
  // there instead of to the built-in service. `ssh_upstream` ("host:port",
  // may be empty) serves every environment's port 22. `variables`, when
  // given, tells an environment's variables to its built-in agent server.
  // `relay_io`, when given, is the event loop the HTTP/2 relay serves on (its
  // owner runs it on one thread until the relay goes), such as the exec
  // daemon's behind `execd_address`: the relay and the daemon then pass an
  // exchange on without a thread switch.
  explicit DevRelay(
      std::function<bool(const std::string&)> running, std::string execd_address = {},
      std::optional<std::pair<std::string, std::uint16_t>> service = std::nullopt,
      std::string ssh_upstream = {},
      std::function<std::map<std::string, std::string>(const std::string&)> variables = {},
      boost::asio::io_context* relay_io = nullptr);
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;
  // The exec daemon of an environment (CONNECTs to its port 50090), started
  // on first use and kept for the life of the relay.
  ExecdFake& execd(const std::string& environment_id);
  // The environment no longer runs: its open streams end a second later
  // (both sockets of every tunnel are closed). Safe from any thread;
  // returns at once.
  void environment_stopped(const std::string& environment_id);
  // Tunnels open now, over every environment.
  std::size_t open_tunnels() const;
  // While set, CONNECTs for the environment are never answered.
  void hang_connects(const std::string& environment_id, bool hang);
  // RST_STREAM frames clients sent to the relay, as (stream id, error code).
  std::vector<std::pair<std::int32_t, std::uint32_t>> client_resets() const;
  // GOAWAY frames the relay sent.
  std::uint64_t goaways_sent() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::testing
