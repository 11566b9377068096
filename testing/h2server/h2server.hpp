#pragma once
// A scriptable HTTP/2 server for tests. It listens on 127.0.0.1 (port 0 unless
// told otherwise), runs on a thread of its own and answers every request with
// the list of actions the test's handler returns for it. Anything the wire can
// carry can be scripted: headers without a status, split messages, resets,
// GOAWAY, silence.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qor::testing::h2server {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// What a relay that can stop an environment puts on a tunnel: asked before
// each piece of the client's bytes goes on to the target (false ends the
// tunnel, both of its sides), and able to end the tunnel from any thread, as
// the environment's processes would end.
class TunnelGate {
 public:
  explicit TunnelGate(std::function<bool()> admits) : admits_(std::move(admits)) {}
  TunnelGate(const TunnelGate&) = delete;
  TunnelGate& operator=(const TunnelGate&) = delete;

  bool admits() const { return admits_(); }
  // Ends the tunnel; one that opens afterwards ends at once. Any thread.
  void close() {
    std::function<void()> closer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closer = std::move(closer_);
    }
    if (closer) closer();
  }
  // The server's way to end the tunnel it opened on this gate (at once when
  // the gate was closed already).
  void bind(std::function<void()> closer) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        closer_ = std::move(closer);
        return;
      }
    }
    closer();
  }

 private:
  std::function<bool()> admits_;
  std::mutex mutex_;
  std::function<void()> closer_;
  bool closed_ = false;
};

struct Action {
  enum class Kind { Headers, Data, Trailers, Reset, GoAway, Delay, Close, Echo, Hang, Tunnel };
  Kind kind = Kind::Hang;
  Headers headers;
  std::string data;
  bool end_stream = false;
  std::uint32_t code = 0;
  std::int32_t last_stream_id = 0;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<TunnelGate> gate;  // Tunnel only, may be null

  // Response headers, `:status` included by the test. A 1xx status sends an
  // informational head; the next head is the response.
  static Action head(Headers h, bool end_stream = false) {
    return {Kind::Headers, std::move(h), {}, end_stream};
  }
  static Action body(std::string bytes, bool end_stream = false) {
    return {Kind::Data, {}, std::move(bytes), end_stream};
  }
  // Trailers end the stream.
  static Action trailers(Headers h) { return {Kind::Trailers, std::move(h)}; }
  static Action reset(std::uint32_t code) { return {Kind::Reset, {}, {}, false, code}; }
  // GOAWAY with the error code; the connection stays up until `close()`.
  static Action goaway(std::uint32_t code, std::int32_t last_stream_id = 0) {
    return {Kind::GoAway, {}, {}, false, code, last_stream_id};
  }
  static Action sleep(std::chrono::milliseconds d) {
    Action a{Kind::Delay};
    a.delay = d;
    return a;
  }
  // Flushes what is queued, then closes the TCP connection.
  static Action close() { return {Kind::Close}; }
  // Answers 200 and sends back every body byte the client sends, ending when it ends.
  static Action echo() { return {Kind::Echo}; }
  // A node relay's CONNECT: opens TCP to "x-qor-target-ip" and
  // "x-qor-target-port" (loopback in tests), answers 200 and carries bytes
  // both ways until both sides ended; 502 when the target refuses.
  static Action tunnel() { return {Kind::Tunnel}; }
  // The same toward a fixed loopback address instead of the target headers,
  // through `gate` when one is given.
  static Action tunnel_to(std::string ip, std::uint16_t port,
                          std::shared_ptr<TunnelGate> gate = nullptr) {
    Action a{Kind::Tunnel};
    a.data = std::move(ip);
    a.code = port;
    a.gate = std::move(gate);
    return a;
  }
  // Leaves the stream open without another frame.
  static Action hang() { return {Kind::Hang}; }
};
using Script = std::vector<Action>;

struct RequestInfo {
  std::uint64_t connection = 0;  // 1 for the first accepted connection, and so on
  std::int32_t stream_id = 0;
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  Headers headers;  // regular headers in arrival order
  std::string body;
  const std::string* find(const std::string& name) const {
    for (const auto& h : headers)
      if (h.name == name) return &h.value;
    return nullptr;
  }
};

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  // Server TLS with ALPN "h2" when both files are set.
  std::string certificate_file;
  std::string private_key_file;
  // Run the script when the request headers arrive instead of at the end of
  // the request body (CONNECT requests always start at their headers).
  bool respond_on_headers = false;
  std::uint32_t max_concurrent_streams = 1000;
  // Receive windows announced to clients; 0 and 65535 keep the protocol's
  // default of 65535 bytes.
  std::uint32_t initial_window_size = 0;
  std::uint32_t connection_window_size = 0;
  // Frames made while the loop runs the handlers ready now go out in one
  // send once those handlers ran (or once eight kicks queued frames), instead
  // of a send each: a relay carrying many streams' answers then hands its
  // client one write per round, or per few answers of a long round.
  bool send_per_round = false;
  // Accept TCP but never speak HTTP/2 (no preface, no SETTINGS).
  bool silent = false;
  // Acknowledge only this many PINGs per connection (-1: all of them).
  int ping_acks = -1;
  // Hang up (a FIN, never a reset) when the first PING arrives, without an ACK.
  bool close_on_ping = false;
  // The event loop to serve on, run by its owner on one thread, instead of
  // a thread of the server's own: a peer served on the same loop (an exec
  // daemon behind the tunnels) is then reached without a hand-over between
  // threads. It must run until `stop()` returns.
  boost::asio::io_context* io = nullptr;
};

// What a client announced: SETTINGS entries and connection-level
// WINDOW_UPDATE increments, in arrival order.
struct ClientFlowControl {
  std::vector<std::pair<std::int32_t, std::uint32_t>> settings;  // (id, value)
  std::vector<std::int32_t> connection_window_updates;
};

class Server {
 public:
  using Handler = std::function<Script(const RequestInfo&)>;

  explicit Server(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every connection, and joins the thread (on a
  // loop of its owner: waits until every connection's work has ended).
  void stop();

  std::uint64_t connections_accepted() const;
  // Accepted connections not yet ended (by either side).
  std::size_t open_connections() const;
  std::vector<RequestInfo> requests() const;
  // RST_STREAM frames received from clients, as (stream id, error code).
  std::vector<std::pair<std::int32_t, std::uint32_t>> client_resets() const;
  // GOAWAY frames this server sent (scripted or by its HTTP/2 library, such
  // as a protection against rapid stream resets).
  std::uint64_t goaways_sent() const;
  // Waits until at least `count` client resets were seen. (The timeouts of
  // both waits are scaled by the test timeout factor.)
  bool wait_for_resets(std::size_t count, std::chrono::milliseconds timeout) const;
  ClientFlowControl client_flow_control() const;
  // Response-body bytes handed to the wire, over every stream.
  std::uint64_t body_bytes_sent() const;
  // Waits until at least `count` requests arrived (headers seen).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::testing::h2server
