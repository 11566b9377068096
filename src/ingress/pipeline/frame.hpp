#pragma once
// The per-request frame of the ingress: the processing deadline with its
// shared progress state, the request id, the access classification written
// to logs, spans and metrics, the request counters, and the access and audit
// events that close a request.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/request_view.hpp"
#include "ingress/pipeline/targets.hpp"
#include "ingress/routing/processing_deadline.hpp"

namespace qor::observability::trace {
struct SpanContext;
}  // namespace qor::observability::trace

namespace qor::ingress::pipeline {

// The request's processing deadline, shared with the route resolver.
using routing::ProcessingDeadline;

// The text of a request id: a new one kept in place (every request without
// an id of its own gets one, with no allocation), or the client's own.
class RequestIdText {
 public:
  RequestIdText() = default;
  // A copy of `text`.
  explicit RequestIdText(std::string_view text) : given_(text) {}
  // A new id (transport::new_request_id's form).
  static RequestIdText make();
  // A new id, made when it is first read: an answer closed at once that
  // nothing logs never reads it.
  static RequestIdText made_when_read() {
    RequestIdText id;
    id.pending_ = true;
    return id;
  }

  std::string_view view() const {
    if (pending_) make_now();
    return made_ ? std::string_view(made_text_.data(), made_text_.size())
                 : std::string_view(given_);
  }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return view().empty(); }
  friend bool operator==(const RequestIdText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const RequestIdText& id) {
    return out << id.view();
  }

 private:
  void make_now() const;

  // Made on a read of a const id: only the request's own steps read it.
  mutable std::array<char, 36> made_text_{};
  mutable bool made_ = false;
  mutable bool pending_ = false;
  std::string given_;
};

// The first steps of the frame on the request's headers: the deadline (an
// unusable "x-qor-processing-timeout-ms" is answered 400 with the text and
// nothing else happens), whether the client set it, the removal of that
// header (it is never forwarded), and the request id, which "x-request-id"
// is set to.
struct FrameStart {
  ProcessingDeadline deadline;
  bool client_deadline = false;
  RequestIdText request_id;
};
[[nodiscard]] std::expected<FrameStart, std::string> begin_request(
    Fields& headers, ProcessingDeadline::Clock::time_point now = ProcessingDeadline::Clock::now());
// The same steps on a head that was read into `view`, from what the view
// read (the head's fields are not searched again), but for "x-request-id":
// carry_request_id sets it for a request that goes on, so that an answer
// closed at once, whose head is dropped, does not pay for the field.
[[nodiscard]] std::expected<FrameStart, std::string> begin_request(
    RequestHead& head, const RequestView& view,
    ProcessingDeadline::Clock::time_point now = ProcessingDeadline::Clock::now());
void carry_request_id(RequestHead& head, const RequestView& view, std::string_view id);

// Writes the span's context into the request as "traceparent" (and
// "tracestate" when it has one), replacing what the client sent: every
// upstream the request is forwarded to continues the trace under the
// ingress's span.
void inject_trace(const observability::trace::SpanContext& span, Fields& fields);

// Whether the answer body is bounded by the deadline: only for a client-set
// deadline, an answer from the dispatch (not the time limit), a request that
// was forwarded, and a status other than 101.
bool bounds_body_by_deadline(bool client_deadline, bool answered_by_dispatch,
                             const ProcessingDeadline& deadline, unsigned status);

// The request id: "x-qor-request-id", else "x-request-id" (first value,
// trimmed, visible ASCII), else a new UUID. Sets "x-request-id" to it.
std::string ensure_request_id(Fields& headers);

// The access classification of a request, as logs, spans and metrics show it.
struct AccessFields {
  std::string instance_id;       // may be empty
  std::string_view access_kind;  // "direct", ..., "reverse-proxy", "control-plane", "unmatched",
                                 // "invalid-connect"
  std::uint16_t target_port = 0;
  bool operator==(const AccessFields&) const = default;
};
AccessFields access_fields(const RouteSettings& settings, const RequestView& view);
AccessFields access_fields(const RouteSettings& settings, const RequestHead& head);

// The route template of the request's server span (a view into `view` or
// static text).
std::string_view span_route(const RequestView& view, const AccessFields& fields);
std::string span_route(const RouteSettings& settings, const RequestHead& head,
                       const AccessFields& fields);

// True when the latency is at least 100 ms or the status is outside 200..299.
bool should_log_access(std::uint16_t status, std::uint64_t latency_us);
// Whether closing a request with `status` after `latency_us` writes a log
// line (the access event or the audit of a refusal) at the levels set now:
// what only those lines read need not be made otherwise.
bool close_logs(std::uint16_t status, std::uint64_t latency_us);

// Request counters of the ingress; updated with independent atomic additions
// and read without locks by the metrics page. Each thread counts into a
// shard of its own cache lines (threads take the shards in turn): the
// threads serving requests share no line they write, which would otherwise
// move between their cores on every request. The page sums the shards.
class IngressRequestMetrics {
 public:
  static constexpr std::array<std::uint64_t, 16> kBucketBoundsUs = {
      1000,   2000,    5000,    10000,   25000,    50000,    100000,   250000,
      500000, 1000000, 2500000, 5000000, 10000000, 30000000, 60000000, 120000000};

  // Counts one finished request.
  void observe(std::uint16_t status, std::uint64_t latency_us);

  // A request may leave on another thread than it entered on: the shards'
  // counts are signed, and only their sum means anything.
  void enter() { add(&Shard::in_flight, 1); }
  void leave() { add(&Shard::in_flight, -1); }

  struct Snapshot {
    std::array<std::uint64_t, 16> buckets{};  // not cumulative
    std::uint64_t in_flight = 0;
    std::uint64_t total = 0;
    std::uint64_t class_2xx = 0, class_3xx = 0, class_4xx = 0, class_5xx = 0, class_other = 0;
    std::uint64_t latency_sum_us = 0;
    std::uint64_t over_120s = 0;
  };
  Snapshot snapshot() const;

 private:
  // A shard of its own for each of up to kOwned threads at a time, which
  // only that thread writes (a plain load and store, no locked
  // read-modify-write: six of them per request otherwise); threads beyond
  // those share the last one and add to it atomically.
  static constexpr std::size_t kOwned = 16;
  static constexpr std::size_t kShards = kOwned + 1;
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, 16> buckets{};
    std::atomic<std::int64_t> in_flight{0};
    std::atomic<std::uint64_t> total{0};
    std::array<std::atomic<std::uint64_t>, 5> classes{};
    std::atomic<std::uint64_t> latency_sum{0};
    std::atomic<std::uint64_t> over_120s{0};
  };
  // The calling thread's shard, and whether the thread owns it.
  struct Mine {
    Shard& shard;
    bool owned;
  };
  Mine shard();
  template <class T>
  static void add(std::atomic<T>& counter, T n, bool owned) {
    if (owned) {
      counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      counter.fetch_add(n, std::memory_order_relaxed);
    }
  }
  void add(std::atomic<std::int64_t> Shard::*counter, std::int64_t n) {
    const Mine mine = shard();
    add(mine.shard.*counter, n, mine.owned);
  }

  std::array<Shard, kShards> shards_{};
};

// Holds the in-flight count of one request from construction to destruction,
// however the dispatch ends.
class InFlightGuard {
 public:
  explicit InFlightGuard(IngressRequestMetrics& metrics) : metrics_(&metrics) { metrics_->enter(); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { metrics_->leave(); }

 private:
  IngressRequestMetrics* metrics_;
};

// What the frame keeps of one request for its closing events. The request
// id is a view of the id the frame keeps (FrameStart::request_id); method
// and path are views of the request's RequestView, which the frame keeps
// beside the record: each outlives the record's use.
struct RequestRecord {
  std::string_view request_id;
  std::string_view method;
  std::string_view path;
  AccessFields access;
  std::string peer;  // "1.2.3.4:5" or "[::1]:5"
  bool tls = false;
};

// The access event ("qor_access", "Ingress access"); `ingress_security` is
// "tls" or "plaintext".
void log_access(const RequestRecord& record, std::uint16_t status, std::uint64_t duration_us);
// The audit event of a 401 or 403 answer ("qor_audit", "Ingress authorization denied").
void log_authorization_denied(const RequestRecord& record, std::uint16_t status);

// Listener events: a client outside the allow-list ("qor_audit", "Ingress
// ingress denied"), a failed TLS handshake ("qor_audit", "Ingress TLS
// handshake denied"), a TLS client gone before its first byte (DEBUG).
void log_ingress_denied(std::string_view peer);
void log_tls_handshake_denied(std::string_view peer, std::string_view error);
void log_tls_peer_closed(std::string_view peer, std::string_view error);

// The closing steps after the dispatch answered: observe, then the access
// event when due, then the audit event for 401 and 403.
void close_request(IngressRequestMetrics& metrics, const RequestRecord& record,
                   std::uint16_t status, std::uint64_t latency_us);

}  // namespace qor::ingress::pipeline
