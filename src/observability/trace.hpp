#pragma once
// Distributed tracing: spans sampled parent-based by trace-id ratio, exported
// in batches over OTLP/HTTP, W3C trace-context propagation through a small
// carrier interface, and low-cardinality route templates for span names.
//
// A `Trace` is a span handle; pass it (or its context) explicitly along a
// request. There is no implicit "current" span: coroutines change threads, so
// a thread's notion of the current request would be wrong after any resume.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observability/error.hpp"

namespace qor::observability::trace {

enum class SpanKind : std::uint8_t {
  Internal = 1,
  Server = 2,
  Client = 3,
  Producer = 4,
  Consumer = 5
};

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  // Neither id is all zeros.
  bool valid() const;
  bool sampled() const { return (flags & 1) != 0; }
};

// Where propagation reads and writes: HTTP headers, gRPC metadata, a map.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual std::optional<std::string_view> get(std::string_view key) const = 0;
  // Inserts the value under the key, replacing any existing entry.
  virtual void set(std::string_view key, std::string_view value) = 0;
};

// A carrier over a string map (keys as given).
class MapCarrier final : public Carrier {
 public:
  explicit MapCarrier(std::map<std::string, std::string, std::less<>>& map) : map_(map) {}
  std::optional<std::string_view> get(std::string_view key) const override;
  void set(std::string_view key, std::string_view value) override;

 private:
  std::map<std::string, std::string, std::less<>>& map_;
};

// W3C propagation. `extract` yields a remote context, or nothing when the
// traceparent is missing or invalid; values over 512 bytes count as absent.
std::optional<SpanContext> extract(std::optional<std::string_view> traceparent,
                                   std::optional<std::string_view> tracestate);
// "00-{trace id}-{span id}-{flags}" for a valid context.
std::optional<std::string> format_traceparent(const SpanContext& context);
// Writes "traceparent" then "tracestate" (when valid header values).
void inject_context(const SpanContext& context, Carrier& carrier);

namespace detail {
struct SpanRecord;
}

class Trace {
 public:
  // A handle without a span (invalid context).
  Trace() = default;
  Trace(Trace&&) noexcept;
  Trace& operator=(Trace&&) noexcept;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  // Ends the span.
  ~Trace();
  // Ends and exports the span now, as its destruction would; the handle is
  // then empty, as a moved-from one.
  void finish();

  // A span of `kind` under `parent` (an invalid parent starts a new trace).
  static Trace start(std::string_view name, const SpanContext& parent, SpanKind kind);
  // A server span continuing the given W3C context (the current one is not used).
  static Trace remote(std::string_view name, std::optional<std::string_view> traceparent,
                      std::optional<std::string_view> tracestate);
  // The span of one inbound HTTP request, named "{METHOD} {route}".
  static Trace http(std::string_view method, std::string_view route,
                    std::optional<std::string_view> traceparent,
                    std::optional<std::string_view> tracestate);

  // With tracing off a span's random ids are made when its context is first
  // read (most requests never forward theirs). That first read may come
  // from several threads at once on a shared handle: one makes the ids, the
  // others wait for them.
  const SpanContext& context() const {
    if (pending_.load(std::memory_order_acquire) != 0) make_ids();
    return context_;
  }
  // Whether the span records what it is given (sampled, with a provider
  // that keeps spans): when not, attribute and error do nothing, and a
  // caller need not build their values.
  bool recording() const { return record_ != nullptr; }
  std::optional<std::string> traceparent() const { return format_traceparent(context()); }
  void inject(Carrier& carrier) const { inject_context(context(), carrier); }
  // Marks the span failed with "operation failed".
  void error() const;
  // Marks the span failed when `result` (an expected-like value) holds an
  // error, and passes the result on unchanged:
  //   co_return trace.check(co_await client.call(request));
  template <class R>
  R&& check(R&& result) const {
    if (!result) error();
    return std::forward<R>(result);
  }
  void attribute(std::string_view key, std::string value) const;

 private:
  void end();
  void make_ids() const;

  // The ids still to be made (kTraceIdPending, kSpanIdPending), and
  // kMaking while one thread makes them.
  static constexpr std::uint8_t kTraceIdPending = 1;
  static constexpr std::uint8_t kSpanIdPending = 2;
  static constexpr std::uint8_t kMaking = 4;

  // Its ids are written once, by make_ids, before `pending_` turns 0.
  mutable SpanContext context_;
  mutable std::atomic<std::uint8_t> pending_{0};
  std::shared_ptr<detail::SpanRecord> record_;  // null when not recorded
};

// Maps a request path to a fixed route template ("/unmatched" for the rest).
std::string_view http_route(std::string_view path);

// Whether spans may record at all (an enabled provider is installed): when
// not, no span keeps its name or attributes, so a caller need not work them
// out. A provider installed meanwhile sees at most a span without them.
bool spans_enabled();

namespace detail {
class Provider;
}

// Keeps the tracer provider; dropping it flushes and shuts it down within
// three seconds, logging "trace shutdown incomplete" when that fails.
class TraceGuard {
 public:
  TraceGuard() = default;
  explicit TraceGuard(std::shared_ptr<detail::Provider> provider);
  TraceGuard(TraceGuard&&) noexcept;
  TraceGuard& operator=(TraceGuard&&) noexcept;
  ~TraceGuard();
  // True when everything was exported in time (also when there was nothing).
  bool shutdown();

 private:
  std::shared_ptr<detail::Provider> provider_;
};

// Reads QOR_TRACE_ENABLED, QOR_TRACE_SAMPLE_RATIO and the OTEL_* exporter and
// batch settings, and installs the process-wide provider.
[[nodiscard]] std::expected<TraceGuard, SetupError> init(std::string_view service_name);

}  // namespace qor::observability::trace
