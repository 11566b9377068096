#pragma once
// An exec daemon for tests: a plain HTTP/1.1 server on loopback, on a thread
// of its own, that plays the daemon inside one environment. Served now:
//
//   GET /commands/watch (WebSocket)  the command watch: takes
//       {"commandIds":["c"],"op":"subscribe"|"unsubscribe"} frames, records
//       them, and sends whatever state frames the test asks for to every
//       open watch. Pings are counted (and answered by the WebSocket layer).
//
// Anything else is carried on, byte for byte, to the fallback port when one
// is given, else answered 404; further endpoints join `serve` in execd.cpp. The test drives it from its own thread:
//
//   qor::testing::ExecdFake execd;
//   ... an upstream watch connects to 127.0.0.1:execd.port() ...
//   execd.send_state("cmd-1", "RUNNING", 3);
//   EXPECT_EQ(execd.requests(), (std::vector<std::string>{"subscribe cmd-1"}));
//   execd.close_watches();   // a Close frame on every open watch

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing {

class ExecdFake {
 public:
  // `fallback_port`: a loopback port that gets the requests the daemon does
  // not serve itself.
  explicit ExecdFake(std::optional<std::uint16_t> fallback_port = std::nullopt);
  ~ExecdFake();
  ExecdFake(const ExecdFake&) = delete;
  ExecdFake& operator=(const ExecdFake&) = delete;

  std::uint16_t port() const;

  // Every watch request received, in order, as "{op} {command id}" (a frame
  // that does not read as a request is recorded as "invalid {text}").
  std::vector<std::string> requests() const;
  // Watch WebSockets accepted so far, and those open now.
  std::size_t watches_accepted() const;
  std::size_t watches_open() const;
  // Pings received on all watches.
  std::size_t pings() const;

  // One text frame to every open watch.
  void send(std::string text);
  // {"op":"state","commandId":...,"status":...,"stateVersion":...}
  void send_state(const std::string& command_id, const std::string& status,
                  std::uint64_t state_version);
  // A Close frame (normal closure) on every open watch.
  void close_watches();
  // While set, new connections are accepted and never answered.
  void set_stuck(bool stuck);
  // When set, every "subscribe" is answered at once with a state of that
  // status (state version 1).
  void answer_subscribe(std::optional<std::string> status);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::testing
