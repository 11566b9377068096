#pragma once
// The test control plane: a real gRPC++ server on 127.0.0.1 that serves every
// method of the qor.control.v1 schema (seven services, 22 methods) from a script
// the test writes, and records every call it receives.
//
//   qor::testing::ControlPlane plane;                   // insecure; or ControlPlane(tls)
//   ASSERT_TRUE(plane.start());                          // binds 127.0.0.1:0
//   plane.enqueue(kVerifyPath, Reply::message(bytes));   // one scripted answer
//   plane.enqueue(kGetPath, Reply::failure(5, "no such environment"));
//   ... the client under test calls plane.address() ...
//   auto calls = plane.calls(kVerifyPath);               // path, bytes, metadata, deadline
//
// Server streams can be held open: script Reply::stream(frames), then take the
// call's HeldStream with next_stream() and push frames or close it with a status.
//
// Messages are bytes in the proto3 encoding: the test encodes them with whichever
// codec it likes (protoc-generated classes or our own), so this header pulls in
// neither gRPC nor protobuf. Thread-safe: tests may script, push and read records
// from any thread while calls run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::testing {

// Ordered metadata entries. Keys ending in "-bin" hold raw bytes: gRPC carries
// them Base64-encoded on the wire and both ends see the bytes.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The status a call ends with. Code 0 is OK; `details` is sent as
// grpc-status-details-bin (bytes, for example a JSON failure document).
struct ControlStatus {
  int code = 0;
  std::string message;
  std::string details;
};

// What the server does with one call.
struct Reply {
  std::chrono::milliseconds delay{0};  // wait before anything is sent
  Metadata initial_metadata;           // response headers (sent with the first message,
                                       // or on their own when there is none and a
                                       // trailing status follows)
  std::vector<std::string> messages;   // reply messages, in order (a unary call gets
                                       // them all, so a test can send two)
  ControlStatus status;                // final status
  Metadata trailing_metadata;          // trailers sent with the final status
  bool hold = false;                   // keep the call open after `messages`; the test
                                       // ends it through HeldStream::close

  // One reply message, then OK.
  static Reply message(std::string bytes);
  // No message; the call ends with this status.
  static Reply failure(int code, std::string message, std::string details = {},
                       Metadata trailers = {});
  // A server stream: these frames, then held open for the test to drive.
  static Reply stream(std::vector<std::string> frames = {});
};

// One call as the server saw it.
struct RecordedCall {
  std::string path;               // "/qor.control.v1.<Service>/<Method>"
  std::string request;            // bytes of the request message (empty when none came)
  bool request_received = false;  // a request message arrived at all
  Metadata metadata;              // client metadata, "-bin" values decoded to bytes
  std::chrono::system_clock::time_point received;
  // The deadline the client sent (grpc-timeout), as an absolute time; none when
  // the client sent no timeout.
  std::optional<std::chrono::system_clock::time_point> deadline;
  bool cancelled = false;     // the client (or a shutdown) cancelled the call
  std::string peer_identity;  // TLS: the verified client certificate's identity

  // Time the client allowed when the call arrived (deadline - received). The
  // server rounds a received grpc-timeout up a little, so this may exceed the
  // sent value by a fraction of a second.
  std::optional<std::chrono::milliseconds> timeout() const;
  // The first value of `key`, and how many entries carry `key`.
  std::optional<std::string> find(std::string_view key) const;
  std::size_t count(std::string_view key) const;
};

namespace detail {
class CallState;
}

// A server stream held open by Reply::hold. Copies refer to the same call.
class HeldStream {
 public:
  HeldStream() = default;
  explicit HeldStream(std::shared_ptr<detail::CallState> state);

  // Sends one more frame. False once the call has ended (closed, cancelled).
  bool push(std::string frame);
  // Ends the stream with `status` and trailers, after the frames pushed so far.
  bool close(ControlStatus status = {}, Metadata trailers = {});
  // Waits until the client cancels the call; true when it did in time. The
  // waits here take a quiet machine's timeout and scale it by the test
  // timeout factor (testing/timeout/factor.hpp).
  bool wait_cancelled(std::chrono::milliseconds timeout) const;
  // Waits until the call is over (finished or cancelled); true when it is.
  bool wait_ended(std::chrono::milliseconds timeout) const;
  // The call as recorded so far.
  RecordedCall call() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::CallState> state_;
};

// PEM texts for mTLS. The server presents `certificate_chain`/`private_key` and
// requires a client certificate that `client_ca` verifies.
struct ControlPlaneTls {
  std::string certificate_chain;
  std::string private_key;
  std::string client_ca;
};

// A method of the served schema.
struct ServedMethod {
  std::string path;
  std::string service;  // "qor.control.v1.CoordinatorService"
  std::string method;   // "CreateEnvironment"
  bool server_streaming = false;
};

class ControlPlane {
 public:
  using Handler = std::function<Reply(const RecordedCall&)>;

  ControlPlane();                              // plaintext HTTP/2
  explicit ControlPlane(ControlPlaneTls tls);  // mTLS
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Binds 127.0.0.1 on a free port (or, after the first start, on the same port
  // again) and serves. Fails with a text when the server does not come up.
  std::expected<void, std::string> start();
  // Cancels every open call and stops listening. Scripts and records stay.
  void stop();
  // stop() then start() on the same port: for reconnect tests.
  std::expected<void, std::string> restart();
  bool running() const;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Scripting, per method path. A call takes the first queued reply of its path;
  // with the queue empty it asks the path's handler; with neither it ends with
  // UNIMPLEMENTED "no reply scripted for <path>". A path outside the schema ends
  // with UNIMPLEMENTED as any gRPC server answers. Scripting a path that is not
  // in the schema aborts the test program (a typo in a test).
  void enqueue(std::string_view path, Reply reply);
  void set_handler(std::string_view path, Handler handler);
  void clear_scripts();

  // Records, oldest first.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(std::string_view path) const;
  void clear_calls();
  // Waits until `count` calls of `path` have arrived (timeouts scaled, as
  // the held stream's).
  bool wait_for_calls(std::string_view path, std::size_t count,
                      std::chrono::milliseconds timeout) const;
  // The next held stream of `path` not yet taken, waiting for it to arrive.
  std::optional<HeldStream> next_stream(std::string_view path, std::chrono::milliseconds timeout);

  // The 22 methods of the schema.
  static const std::vector<ServedMethod>& methods();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::testing
