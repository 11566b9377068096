/*
 * Plays the control service for tests: it answers gRPC calls with scripted replies and records
 * what clients sent. A generic service creates a Reactor per call, which reads one request and
 * passes it to dispatch; that records the call, picks a queued reply or the handler, and starts it
 * at once or through the Scheduler. CallState then issues the gRPC operations one after another
 * and outlives the Reactor, so tests can inspect, extend or end a call through it. With TLS, a
 * relay in front checks client certificates and forwards plain bytes to the server. Calls, scripts
 * and the server itself have separate locks, and scripts and records survive a restart.
 */
#include "testing/controlplane/control_plane.hpp"

#include <grpc/support/time.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "qor/control/v1/control.pb.h"
#include "testing/timeout/factor.hpp"

namespace qor::testing {

namespace asio = boost::asio;

namespace {

// Largest request the server accepts; requests of the control protocol are small,
// but tests may send big ones on purpose.
constexpr int kMaxRequestBytes = 128 * 1024 * 1024;

// Copies the text out: the string_ref points into memory that belongs to the call, while records
// are kept longer.
std::string to_string(grpc::string_ref s) { return std::string(s.data(), s.size()); }

// The slice copies the bytes, so the buffer does not depend on the string, which the caller takes
// off its queue right after.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A received message may be spread over several slices, which are joined in order. A buffer that
// cannot be read gives an empty string.
std::string from_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Codes are gRPC's own numbers, cast as they are: 16 becomes UNAUTHENTICATED. Code 0 takes a
// separate path on which the details are not passed on.
grpc::Status to_grpc(const ControlStatus& s) {
  if (s.code == 0) return grpc::Status(grpc::StatusCode::OK, s.message);
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message, s.details);
}

// Stops the test at the line with the wrong path, rather than later with a puzzling UNIMPLEMENTED
// reply. The view need not end in a null character, so its length is given to the format.
[[noreturn]] void fail_script(std::string_view path) {
  std::fprintf(stderr, "test control plane: %.*s is not a method of qor.control.v1\n",
               static_cast<int>(path.size()), path.data());
  std::abort();
}

// Runs callbacks at given instants on one thread (for Reply::delay).
class Scheduler {
 public:
  Scheduler() : thread_([this] { run(); }) {}
  // Callbacks that are not yet due are dropped without being run. One that is already running
  // finishes before the join returns.
  ~Scheduler() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void at(std::chrono::steady_clock::time_point when, std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(f));
    }
    // The new entry may be due before the one the thread is waiting for, so the thread has to wake
    // up and look again.
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // After any wake-up the loop starts again from the top. If it is waiting for an entry due
        // in 50 ms and one due in 20 ms is added, the next pass finds the 20 ms entry first.
        cv_.wait_until(lock, first->first);
        continue;
      }
      // Moved out and erased while the lock is still held, because other threads may change the
      // queue once it is released.
      auto f = std::move(first->second);
      queue_.erase(first);
      // The callback runs without the lock, so it may call at() itself and does not hold up other
      // callers.
      lock.unlock();
      f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time; entries with the same instant are kept side by side and run in the order
  // they were added.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  bool stopping_ = false;
  // Declared last so that the mutex, the queue and the flag exist before the thread starts to use
  // them.
  std::thread thread_;
};

// Mutual TLS in front of the plaintext gRPC server: it verifies the client
// certificate, notes the client's identity under the local port of the
// plaintext connection it opens to the server, and relays bytes both ways.
//
// gRPC's own TLS is not used: it hands each connection's OpenSSL objects (the
// SSL object, its record buffers, its BIO pair) between its poller threads
// under gRPC's and Abseil's locks, which are not built with ThreadSanitizer, so
// every TLS test stopped on a report inside OpenSSL whose stacks held nothing
// but OpenSSL. Asio's TLS stream here is compiled with the tests and uses one
// thread, so the sanitizer sees every hand-off.
class TlsFront {
 public:
  explicit TlsFront(const ControlPlaneTls& tls) : ssl_(asio::ssl::context::tls_server) {
    // The three TLS fields hold PEM text, not file paths.
    ssl_.use_certificate_chain(asio::buffer(tls.certificate_chain));
    ssl_.use_private_key(asio::buffer(tls.private_key), asio::ssl::context::pem);
    ssl_.add_certificate_authority(asio::buffer(tls.client_ca));
    // verify_peer alone would let a client through that sends no certificate; the second flag
    // makes that a failed handshake.
    ssl_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    // gRPC clients negotiate HTTP/2 through ALPN, so the front has to answer that offer itself;
    // the server behind it sees no TLS.
    SSL_CTX_set_alpn_select_cb(ssl_.native_handle(), &select_h2, nullptr);
  }
  ~TlsFront() { stop(); }

  // Listens on 127.0.0.1:`port` (0: a free one) and relays to `backend`.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port, std::uint16_t backend) {
    // A second start ends the earlier run first, so there is at most one listener and one thread.
    stop();
    auto run = std::make_unique<Running>();
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    run->acceptor.open(at.protocol(), ec);
    // Allows the same port to be bound again soon after a stop, while closed connections still
    // linger on it in the system.
    if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) run->acceptor.bind(at, ec);
    if (!ec) run->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    const auto bound = run->acceptor.local_endpoint().port();
    // The coroutine keeps a reference to the acceptor. It stays valid when `run` is moved into
    // running_ below, as the Running object itself stays at its place on the heap.
    asio::co_spawn(run->io, accept_loop(run->acceptor, backend), asio::detached);
    // Started after the steps that can fail, so the early return above never destroys a Running
    // whose thread is still joinable.
    run->thread = std::thread([io = &run->io] { io->run(); });
    running_ = std::move(run);
    return bound;
  }

  // Closes the listener and every relayed connection.
  void stop() {
    if (!running_) return;
    running_->io.stop();
    // The join comes before the reset: the context and its coroutines must not be destroyed while
    // the thread is still running them.
    running_->thread.join();
    running_.reset();  // the relays' coroutines and sockets go with the context
  }

  // The verified client identity of the plaintext connection from `peer`
  // (gRPC's peer text, "ipv4:127.0.0.1:<port>").
  std::string identity_of(std::string_view peer) const {
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::lock_guard lock(mu_);
    auto it = identities_.find(std::string(peer.substr(colon + 1)));
    return it == identities_.end() ? std::string() : it->second;
  }

 private:
  using tcp = asio::ip::tcp;
  // Errors come back as values in the tuple instead of being thrown, so the coroutines below test
  // them and simply return.
  static constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

  // What one start creates and one stop destroys. The acceptor is declared after the context it
  // uses, so it is destroyed first.
  struct Running {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
  };

  static int select_h2(SSL*, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void*) {
    // ALPN's wire form, a length byte and then the name. It is static because the selected pointer
    // may point into it and is used after this function has returned.
    static constexpr unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    // Runs when the client offers protocols. An offer without h2 ends the handshake with an alert.
    if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  static std::string common_name(SSL* ssl) {
    // get0 lends the certificate without adding a reference, so it must not be freed here.
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return {};
    std::array<char, 256> name{};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName,
                                            name.data(), static_cast<int>(name.size()));
    return n > 0 ? std::string(name.data(), static_cast<std::size_t>(n)) : std::string();
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::uint16_t backend) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), relay(std::move(socket), backend), asio::detached);
    }
  }

  // Copies one direction until reading or writing fails, the end of the stream included. The next
  // read waits until the last block is written, so a slow receiver holds back the sender and at
  // most 16 KiB per direction is held here.
  template <class From, class To>
  static asio::awaitable<void> pump(From& from, To& to) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAsTuple);
      if (ec) co_return;
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAsTuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> relay(tcp::socket socket, std::uint16_t backend) {
    using namespace asio::experimental::awaitable_operators;
    asio::ssl::stream<tcp::socket> client(std::move(socket), ssl_);
    auto [hec] = co_await client.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    if (hec) co_return;  // no certificate, an unknown authority, or no TLS at all
    tcp::socket server(client.get_executor());
    auto [cec] = co_await server.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend), kAsTuple);
    if (cec) co_return;
    // The port the system gave to our end of the plaintext connection, the same number that
    // identity_of later finds in gRPC's peer text.
    const auto key = std::to_string(server.local_endpoint().port());
    {
      // Noted before the first byte reaches the server, so before the call exists.
      std::lock_guard lock(mu_);
      identities_[key] = common_name(client.native_handle());
    }
    // Runs both directions and goes on when the first one ends, cancelling the other. pump returns
    // normally on errors, so any end counts, and a connection closed on one side is closed on
    // both.
    co_await (pump(client, server) || pump(server, client));
    boost::system::error_code ignored;
    server.close(ignored);
    client.lowest_layer().close(ignored);
    std::lock_guard lock(mu_);
    // The system may hand out the port again, so the entry must not stay. Nothing is awaited
    // between the close and here, so no other relay on this thread can have stored its own entry
    // under the same port in between.
    identities_.erase(key);
  }

  asio::ssl::context ssl_;
  std::unique_ptr<Running> running_;
  // Guards identities_, which the front's thread writes and gRPC's threads read through
  // identity_of.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> identities_;
};

}  // namespace

// --- Reply and RecordedCall -------------------------------------------------------

Reply Reply::message(std::string bytes) {
  Reply r;
  r.messages.push_back(std::move(bytes));
  return r;
}

// Carries no messages, so the client gets just the status and the trailers.
Reply Reply::failure(int code, std::string message, std::string details, Metadata trailers) {
  Reply r;
  r.status = ControlStatus{code, std::move(message), std::move(details)};
  r.trailing_metadata = std::move(trailers);
  return r;
}

Reply Reply::stream(std::vector<std::string> frames) {
  Reply r;
  r.messages = std::move(frames);
  // Leaves the call open after the frames. Its status comes later from HeldStream::close, and the
  // reply's own status is not used.
  r.hold = true;
  return r;
}

std::optional<std::chrono::milliseconds> RecordedCall::timeout() const {
  if (!deadline) return std::nullopt;
  // The time the client still allowed on arrival: received at 10.000 s with a deadline of 14.990 s
  // gives 4990 ms. It is a little less than the client set, and negative if the deadline had
  // already passed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - received);
}

std::optional<std::string> RecordedCall::find(std::string_view key) const {
  // The first match wins and the comparison is exact. count() shows whether the key was sent more
  // than once.
  for (const auto& [k, v] : metadata)
    if (k == key) return v;
  return std::nullopt;
}

std::size_t RecordedCall::count(std::string_view key) const {
  return static_cast<std::size_t>(std::count_if(metadata.begin(), metadata.end(),
                                                [&](const auto& e) { return e.first == key; }));
}

// --- one call ------------------------------------------------------------------------

namespace detail {

// The shared state of one call. The reactor is owned by gRPC until OnDone; this
// state outlives it (held streams, records and scheduled replies keep it). All
// gRPC operations go through pump(), which issues at most one at a time and never
// touches the reactor after Finish.
class CallState {
 public:
  using Stream = grpc::ServerGenericBidiReactor;

  CallState(Stream* reactor, grpc::GenericCallbackServerContext* ctx)
      : reactor_(reactor), ctx_(ctx) {}

  RecordedCall& record() { return record_; }  // only before the call is published
  // Fixed before the call is published, so readable without the lock.
  const std::string& path() const { return record_.path; }

  RecordedCall snapshot() const {
    std::lock_guard lock(mu_);
    return record_;
  }

  // Starts the reply (after its delay). Ignored once the call is over.
  void begin(const Reply& reply) {
    {
      std::lock_guard lock(mu_);
      // The client may have cancelled during the reply's delay. The context must not be used once
      // the call is finishing, so this check comes before the metadata.
      if (finishing_) return;
      for (const auto& [k, v] : reply.initial_metadata) ctx_->AddInitialMetadata(k, v);
      for (auto& m : reply.messages) pending_.push_back(m);
      // A held stream shows its headers at once, so the client's opening completes.
      send_headers_ = reply.hold ? reply.messages.empty() : !reply.initial_metadata.empty();
      // For a reply that is not held the end is known now. pump() looks at it last, so the
      // messages queued above go out before it.
      if (!reply.hold) final_ = Final{reply.status, reply.trailing_metadata};
    }
    pump();
  }

  bool push(std::string frame) {
    {
      std::lock_guard lock(mu_);
      // False once the end is decided or the client has gone. True means that the frame is queued,
      // not that the client has received it.
      if (finishing_ || final_ || cancelled_) return false;
      pending_.push_back(std::move(frame));
    }
    pump();
    return true;
  }

  bool close(ControlStatus status, Metadata trailers) {
    {
      std::lock_guard lock(mu_);
      // The first end given to a call wins. Frames pushed earlier are still sent before this
      // status.
      if (finishing_ || final_) return false;
      final_ = Final{std::move(status), std::move(trailers)};
    }
    pump();
    return true;
  }

  // Ends a call that got no scripted reply, with the same first-one-wins rule as close().
  void fail(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (finishing_ || final_) return;
      final_ = Final{ControlStatus{static_cast<int>(status.error_code()), status.error_message(),
                                   status.error_details()},
                     {}};
    }
    pump();
  }

  void on_cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      record_.cancelled = true;
    }
    // Wakes wait_cancelled. The pump() after it finishes the call at once, or leaves that to
    // on_op_done if an operation is still under way.
    cv_.notify_all();
    pump();
  }

  void on_op_done(bool ok) {
    {
      std::lock_guard lock(mu_);
      // The operation that kept pump() back is complete, so the call below may issue the next one.
      busy_ = false;
      if (!ok) broken_ = true;  // the client is gone: stop writing, finish
    }
    pump();
  }

  void on_done() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    // Wakes wait_done. The reactor is deleted right after this, while this object lives on with
    // whoever still holds it.
    cv_.notify_all();
  }

  void set_request(std::string bytes, bool received) {
    {
      std::lock_guard lock(mu_);
      record_.request = std::move(bytes);
      record_.request_received = received;
    }
  }

  bool wait_cancelled(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a cancellation that came earlier returns true at
    // once. A timeout gives false.
    return cv_.wait_for(lock, scaled(timeout), [&] { return cancelled_; });
  }

  bool wait_done(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, scaled(timeout), [&] { return done_; });
  }

 private:
  struct Final {
    ControlStatus status;
    Metadata trailers;
  };

  // Decides the next gRPC operation under the lock and issues it outside it.
  void pump() {
    enum class Op { None, Headers, Write, Finish };
    Op op = Op::None;
    grpc::Status status;
    {
      std::lock_guard lock(mu_);
      if (busy_ || finishing_) return;
      // Checked before the queue, so frames still pending and a scripted status are dropped when
      // the client is gone.
      if (cancelled_ || broken_) {
        op = Op::Finish;
        status = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      } else if (send_headers_) {
        send_headers_ = false;
        op = Op::Headers;
      } else if (!pending_.empty()) {
        // gRPC reads the buffer until the write completes, so it is a member and not a local. It
        // may be replaced here because busy_ is false and no write is using it.
        write_buffer_ = to_buffer(pending_.front());
        pending_.pop_front();
        op = Op::Write;
      } else if (final_) {
        for (const auto& [k, v] : final_->trailers) ctx_->AddTrailingMetadata(k, v);
        status = to_grpc(final_->status);
        op = Op::Finish;
      }
      // Set under the same lock as the decision, so two threads in pump() cannot both issue an
      // operation. finishing_ is never cleared again.
      if (op == Op::Finish) finishing_ = true;
      if (op == Op::Headers || op == Op::Write) busy_ = true;
    }
    // The lock is released by now, so a completion that arrives immediately can take it and need
    // not wait for this call.
    switch (op) {
      case Op::None:
        break;
      case Op::Headers:
        reactor_->StartSendInitialMetadata();
        break;
      case Op::Write:
        reactor_->StartWrite(&write_buffer_);
        break;
      case Op::Finish:
        // From here OnDone may delete the reactor at any moment. finishing_ keeps later pump()
        // calls away from the pointer.
        reactor_->Finish(std::move(status));
        break;
    }
  }

  // Not owned, and valid until OnDone; the same lifetime limits the context below.
  Stream* reactor_;
  grpc::GenericCallbackServerContext* ctx_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  RecordedCall record_;
  std::deque<std::string> pending_;
  grpc::ByteBuffer write_buffer_;
  std::optional<Final> final_;
  bool send_headers_ = false;
  bool busy_ = false;
  bool finishing_ = false;
  bool cancelled_ = false;
  bool broken_ = false;
  bool done_ = false;
};

}  // namespace detail

// --- HeldStream ------------------------------------------------------------------------

HeldStream::HeldStream(std::shared_ptr<detail::CallState> state) : state_(std::move(state)) {}

// A default-made handle has no state; its operations give false, and call() gives an empty record.
bool HeldStream::push(std::string frame) { return state_ && state_->push(std::move(frame)); }

bool HeldStream::close(ControlStatus status, Metadata trailers) {
  return state_ && state_->close(std::move(status), std::move(trailers));
}

bool HeldStream::wait_cancelled(std::chrono::milliseconds timeout) const {
  return state_ && state_->wait_cancelled(timeout);
}

bool HeldStream::wait_ended(std::chrono::milliseconds timeout) const {
  return state_ && state_->wait_done(timeout);
}

RecordedCall HeldStream::call() const { return state_ ? state_->snapshot() : RecordedCall{}; }

// --- the server ------------------------------------------------------------------------

class ControlPlane::Impl {
 public:
  // Both defined below Service, whose objects they may destroy.
  explicit Impl(const std::optional<ControlPlaneTls>& tls);
  ~Impl();

  std::expected<void, std::string> start();

  // Defined below Service, whose objects it destroys.
  void stop();

  // The verified client identity behind a call's peer; empty without TLS.
  std::string identity_of(std::string_view peer) const {
    return front_ ? front_->identity_of(peer) : std::string();
  }

  bool running() const {
    std::lock_guard lock(server_mu_);
    return server_ != nullptr;
  }

  std::uint16_t port() const {
    std::lock_guard lock(server_mu_);
    // Keeps its value after a stop, which is how the next start comes back on the same port.
    return port_;
  }

  void enqueue(std::string_view path, Reply reply) {
    check(path);
    std::lock_guard lock(script_mu_);
    // Queued replies are used up one per call, in the order they were added.
    scripts_[std::string(path)].queue.push_back(std::move(reply));
  }

  void set_handler(std::string_view path, ControlPlane::Handler handler) {
    check(path);
    std::lock_guard lock(script_mu_);
    // Replaces an earlier handler for the path. It is asked when the path's queue is empty.
    scripts_[std::string(path)].handler = std::move(handler);
  }

  void clear_scripts() {
    std::lock_guard lock(script_mu_);
    scripts_.clear();
  }

  std::vector<RecordedCall> calls(std::optional<std::string_view> path) const {
    std::vector<std::shared_ptr<detail::CallState>> states;
    {
      std::lock_guard lock(calls_mu_);
      // The pointers are copied under calls_mu_ and the records read afterwards, so the list's
      // lock is not held while each call's own lock is taken.
      states = calls_;
    }
    std::vector<RecordedCall> out;
    for (const auto& s : states)
      if (!path || s->path() == *path) out.push_back(s->snapshot());
    return out;
  }

  void clear_calls() {
    std::lock_guard lock(calls_mu_);
    // Forgets the records, not the calls: running ones go on, and held streams still waiting in
    // held_ can be fetched.
    calls_.clear();
  }

  bool wait_for_calls(std::string_view path, std::size_t count,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(calls_mu_);
    // Counts the calls recorded since the last clear_calls, whether finished or not. More than
    // `count` is enough too.
    return calls_cv_.wait_for(lock, scaled(timeout), [&] {
      return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](auto& s) {
               return s->path() == path;
             })) >= count;
    });
  }

  std::optional<HeldStream> next_stream(std::string_view path, std::chrono::milliseconds timeout) {
    std::unique_lock lock(calls_mu_);
    // The reference stays valid during the wait even if other paths are added, since unordered_map
    // does not move its elements when it grows.
    auto& queue = held_[std::string(path)];
    if (!calls_cv_.wait_for(lock, scaled(timeout), [&] { return !queue.empty(); }))
      return std::nullopt;
    auto state = std::move(queue.front());
    queue.pop_front();
    return HeldStream(std::move(state));
  }

 private:
  class Reactor;
  class Service;

  // Called by a reactor once the request has been read.
  void dispatch(const std::shared_ptr<detail::CallState>& state, const RecordedCall& call);
  // Starts a reply after its delay; a held stream becomes available to the test.
  void begin(const std::shared_ptr<detail::CallState>& state, const Reply& reply);

  struct Script {
    std::deque<Reply> queue;
    ControlPlane::Handler handler;
  };

  // Scripting a path that the schema does not have ends the process, in fail_script.
  static void check(std::string_view path) {
    const auto& all = methods();
    if (std::none_of(all.begin(), all.end(), [&](auto& m) { return m.path == path; }))
      fail_script(path);
  }

  std::unique_ptr<TlsFront> front_;  // set when the plane serves mutual TLS
  mutable std::mutex server_mu_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  // 0 until the first successful start, which lets the system choose.
  std::uint16_t port_ = 0;

  std::mutex script_mu_;
  std::unordered_map<std::string, Script> scripts_;

  mutable std::mutex calls_mu_;
  mutable std::condition_variable calls_cv_;
  std::vector<std::shared_ptr<detail::CallState>> calls_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<detail::CallState>>> held_;

  // Declared last, so it is destroyed first: its callbacks use the members above through the
  // plane's pointer.
  Scheduler scheduler_;
};

// The gRPC side of one call: reads the request, hands it to the plane, and
// forwards every completion to the call's state.
class ControlPlane::Impl::Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(Impl* plane, grpc::GenericCallbackServerContext* ctx) : plane_(plane) {
    state_ = std::make_shared<detail::CallState>(this, ctx);
    auto& rec = state_->record();
    rec.path = ctx->method();
    rec.received = std::chrono::system_clock::now();
    for (const auto& [k, v] : ctx->client_metadata())
      rec.metadata.emplace_back(to_string(k), to_string(v));
    gpr_timespec raw = ctx->raw_deadline();
    // gRPC shows a missing deadline as one infinitely far away; the record then leaves it unset.
    if (gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) != 0) rec.deadline = ctx->deadline();
    // Looked up now, since the front forgets the identity when the connection closes.
    rec.peer_identity = plane->identity_of(ctx->peer());
    // Must be last: OnReadDone may run on another thread at once, and it hands on the record
    // filled in above.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // Not ok means that no request message arrived. The call is dispatched all the same, so that
    // it is recorded and gets a status.
    state_->set_request(ok ? from_buffer(request_) : std::string(), ok);
    plane_->dispatch(state_, state_->snapshot());
  }
  void OnSendInitialMetadataDone(bool ok) override { state_->on_op_done(ok); }
  void OnWriteDone(bool ok) override { state_->on_op_done(ok); }
  void OnCancel() override { state_->on_cancel(); }
  void OnDone() override {
    state_->on_done();
    // OnDone is gRPC's last callback for a call, so the object made in CreateReactor frees itself
    // here. The state lives on through its shared_ptr.
    delete this;
  }

 private:
  Impl* plane_;
  std::shared_ptr<detail::CallState> state_;
  grpc::ByteBuffer request_;
};

class ControlPlane::Impl::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(Impl* plane) : plane_(plane) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The reactor belongs to the call from here on and deletes itself in OnDone.
    return new Reactor(plane_, ctx);
  }

 private:
  Impl* plane_;
};

void ControlPlane::Impl::dispatch(const std::shared_ptr<detail::CallState>& state,
                                  const RecordedCall& call) {
  {
    std::lock_guard lock(calls_mu_);
    // Recorded before any reply is chosen, so a test also sees calls that are refused for an
    // unknown path or a missing request.
    calls_.push_back(state);
  }
  calls_cv_.notify_all();

  const auto& all = methods();
  if (std::none_of(all.begin(), all.end(), [&](auto& m) { return m.path == call.path; })) {
    state->fail(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  if (!call.request_received) {
    state->fail(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
    return;
  }

  std::optional<Reply> reply;
  ControlPlane::Handler handler;
  {
    std::lock_guard lock(script_mu_);
    auto it = scripts_.find(call.path);
    if (it != scripts_.end()) {
      // A queued reply goes before the handler, so a test can script a few special answers and let
      // the handler give the rest.
      if (!it->second.queue.empty()) {
        reply = std::move(it->second.queue.front());
        it->second.queue.pop_front();
      } else {
        handler = it->second.handler;
      }
    }
  }
  // Called without any of the plane's locks, so a handler may itself script replies or look at the
  // recorded calls.
  if (!reply && handler) reply = handler(call);
  if (!reply) {
    state->fail(
        grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no reply scripted for " + call.path));
    return;
  }

  if (reply->delay.count() > 0) {
    // The scheduler's thread is joined before the rest of this object goes.
    const auto at = std::chrono::steady_clock::now() + reply->delay;
    // The callback holds the state by shared_ptr, so the call's record is there even if the client
    // has gone by the time it is due.
    scheduler_.at(at, [this, state, r = std::move(*reply)] { begin(state, r); });
  } else {
    begin(state, *reply);
  }
}

void ControlPlane::Impl::begin(const std::shared_ptr<detail::CallState>& state,
                               const Reply& reply) {
  state->begin(reply);
  // Handed to the test only once its scripted frames are queued, so pushed
  // frames follow them.
  if (reply.hold) {
    {
      std::lock_guard lock(calls_mu_);
      // A call cancelled during its delay is handed over as well; push() on it then returns false.
      held_[state->path()].push_back(state);
    }
    calls_cv_.notify_all();
  }
}

ControlPlane::Impl::Impl(const std::optional<ControlPlaneTls>& tls)
    : front_(tls ? std::make_unique<TlsFront>(*tls) : nullptr) {}

ControlPlane::Impl::~Impl() { stop(); }

void ControlPlane::Impl::stop() {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<Service> service;  // destroyed after the server
  {
    std::lock_guard lock(server_mu_);
    // Taken out under the lock but shut down outside it, so running() and port() do not block for
    // the length of the shutdown. A second stop finds no server and returns.
    server = std::move(server_);
    service = std::move(service_);
  }
  if (!server) return;
  // Cancel what is still open right away: held streams and delayed replies.
  server->Shutdown(std::chrono::system_clock::now());
  // Waits until the calls have ended. A delayed reply that falls due later finds its call
  // finishing and is ignored by CallState::begin.
  server->Wait();
  if (front_) front_->stop();
}

std::expected<void, std::string> ControlPlane::Impl::start() {
  std::lock_guard lock(server_mu_);
  // Starting a running plane changes nothing and counts as success.
  if (server_) return {};
  grpc::ServerBuilder builder;
  int selected = 0;
  // Behind the TLS front the server takes any free port; the front keeps the
  // plane's own.
  const std::uint16_t listen = front_ ? 0 : port_;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(listen), grpc::InsecureServerCredentials(),
                           &selected);
  // A generic service serves one server only: each start gets its own.
  auto service = std::make_unique<Service>(this);
  builder.RegisterCallbackGenericService(service.get());
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  // -1 lifts the limit on the size of replies.
  builder.SetMaxSendMessageSize(-1);
  auto server = builder.BuildAndStart();
  // The builder leaves `selected` at 0 when the port could not be bound.
  if (!server || selected == 0)
    return std::unexpected("test control plane could not listen on 127.0.0.1:" +
                           std::to_string(listen));
  if (front_) {
    // On a first start the server may get 40001 and the front 40002, and 40002 is kept. After a
    // stop the server takes any free port again, while the front asks for 40002.
    auto front = front_->start(port_, static_cast<std::uint16_t>(selected));
    if (!front) {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      return std::unexpected("test control plane could not listen on 127.0.0.1:" +
                             std::to_string(port_) + ": " + front.error());
    }
    selected = *front;
  }
  // Stored after everything has succeeded, so a failed start leaves the earlier port for the next
  // try.
  port_ = static_cast<std::uint16_t>(selected);
  server_ = std::move(server);
  service_ = std::move(service);
  return {};
}

// --- ControlPlane ----------------------------------------------------------------------

ControlPlane::ControlPlane() : impl_(std::make_unique<Impl>(std::nullopt)) {}
ControlPlane::ControlPlane(ControlPlaneTls tls) : impl_(std::make_unique<Impl>(tls)) {}
ControlPlane::~ControlPlane() = default;

std::expected<void, std::string> ControlPlane::start() { return impl_->start(); }
void ControlPlane::stop() { impl_->stop(); }
// The plane comes back on the same port with its scripts and records. Calls open at that moment
// are cancelled.
std::expected<void, std::string> ControlPlane::restart() {
  impl_->stop();
  return impl_->start();
}
bool ControlPlane::running() const { return impl_->running(); }
std::uint16_t ControlPlane::port() const { return impl_->port(); }
std::string ControlPlane::address() const { return "127.0.0.1:" + std::to_string(port()); }

void ControlPlane::enqueue(std::string_view path, Reply reply) {
  impl_->enqueue(path, std::move(reply));
}
void ControlPlane::set_handler(std::string_view path, Handler handler) {
  impl_->set_handler(path, std::move(handler));
}
void ControlPlane::clear_scripts() { impl_->clear_scripts(); }

std::vector<RecordedCall> ControlPlane::calls() const { return impl_->calls(std::nullopt); }
std::vector<RecordedCall> ControlPlane::calls(std::string_view path) const {
  return impl_->calls(path);
}
void ControlPlane::clear_calls() { impl_->clear_calls(); }
bool ControlPlane::wait_for_calls(std::string_view path, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  return impl_->wait_for_calls(path, count, timeout);
}
std::optional<HeldStream> ControlPlane::next_stream(std::string_view path,
                                                    std::chrono::milliseconds timeout) {
  return impl_->next_stream(path, timeout);
}

const std::vector<ServedMethod>& ControlPlane::methods() {
  // Built once, on first use, and constant afterwards, so the reference may be used from any
  // thread.
  static const std::vector<ServedMethod> all = [] {
    std::vector<ServedMethod> out;
    // Any message of the generated schema leads to its file and its services.
    const auto* file = qor::control::v1::VerifyApiKeyRequest::descriptor()->file();
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        // The path has gRPC's form /package.Service/Method, the same text that a call's context
        // gives as its method, so the two can be compared directly.
        out.push_back(ServedMethod{"/" + service->full_name() + "/" + method->name(),
                                   service->full_name(), method->name(),
                                   method->server_streaming()});
      }
    }
    return out;
  }();
  return all;
}

}  // namespace qor::testing
