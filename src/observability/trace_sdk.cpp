/*
 * Decides which spans are sampled and exports the finished ones in batches from a background
 * thread. init() reads the environment, builds a provider with its batch processor and installs it
 * globally; spans reach it through global_provider(). A finished span passes from
 * Provider::on_end() to the BatchProcessor queue, which run() empties into the exporter.
 * TraceGuard shuts this chain down with a deadline and then uninstalls the provider.
 */
#include "observability/trace_sdk.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

#include "observability/env.hpp"
#include "observability/log.hpp"
#include "observability/otlp.hpp"

namespace qor::observability::trace {

namespace detail {

namespace {
std::atomic<std::shared_ptr<Provider>> g_provider;
// Whether the installed provider samples at all. Every request starts a
// span, and loading the shared pointer takes a lock that all the threads
// serving requests share; with tracing off it is not loaded.
std::atomic<bool> g_enabled{false};
}  // namespace

// Returns null for a disabled provider as well as for none, so callers need only the null check.
// The flag and the pointer are read separately, so the pointer can still be null after the flag
// was seen true.
std::shared_ptr<Provider> global_provider() {
  if (!g_enabled.load(std::memory_order_acquire)) return nullptr;
  return g_provider.load(std::memory_order_acquire);
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

void set_global_provider(std::shared_ptr<Provider> provider) {
  // Worked out before the move below empties `provider`. The pointer is stored before the flag, so
  // a thread that sees the flag turn true also sees the provider installed with it.
  const bool enabled = provider && provider->enabled();
  g_provider.store(std::move(provider), std::memory_order_release);
  g_enabled.store(enabled, std::memory_order_release);
}

// Decides from the last eight bytes of the trace id alone, so the same trace gets the same answer
// wherever the ratio is the same. With ratio 0.25 the bound is 2^61, and after the shift an id
// passes when byte 8 is below 0x40. The first test is written negated so that NaN also samples
// nothing.
bool ratio_sampled(double ratio, const std::array<std::uint8_t, 16>& trace_id) {
  if (!(ratio > 0)) return false;
  if (ratio >= 1) return true;
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = low << 8 | trace_id[i];
  auto bound = static_cast<std::uint64_t>(ratio * static_cast<double>(1ull << 63));
  return (low >> 1) < bound;
}

Provider::Provider(std::string service_name, bool enabled, double ratio, SpanLimits limits,
                   std::unique_ptr<BatchProcessor> processor)
    : service_name_(std::move(service_name)),
      enabled_(enabled),
      ratio_(ratio),
      limits_(limits),
      processor_(std::move(processor)) {}

bool Provider::should_sample(const SpanContext& parent,
                             const std::array<std::uint8_t, 16>& trace_id) const {
  if (!enabled_) return false;
  // A valid parent's decision wins over the ratio in both directions, which keeps a trace whole;
  // the ratio applies only to new traces.
  if (parent.valid()) return parent.sampled();
  return ratio_sampled(ratio_, trace_id);
}

void Provider::on_end(SpanData span) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
  }
  // Called outside the lock, so a span may get here just after shutdown() set the flag; the
  // processor's own `stopping` check then drops it.
  if (processor_) processor_->on_end(std::move(span));
}

// Only the first call stops the processor. Later calls return true at once, without waiting for
// the first or repeating its result.
bool Provider::shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return true;
    shut_down_ = true;
  }
  return processor_ ? processor_->shutdown(deadline) : true;
}

BatchProcessor::BatchProcessor(std::unique_ptr<Exporter> exporter, BatchSettings settings)
    : inner_(std::make_shared<Inner>()) {
  inner_->exporter = std::move(exporter);
  inner_->settings = settings;
  // The thread holds its own reference to Inner, so the queue and exporter survive if shutdown()
  // has to detach it. Inner is filled in before the thread starts.
  thread_ = std::thread([inner = inner_] { run(inner); });
}

BatchProcessor::~BatchProcessor() {
  shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
}

// Never waits for an export: with a full queue or during a stop the span is dropped. The thread is
// woken only for a full batch; fewer spans wait for the timer.
void BatchProcessor::on_end(SpanData span) {
  std::lock_guard lock(inner_->mutex);
  if (inner_->stopping || inner_->queue.size() >= inner_->settings.max_queue_size) return;
  inner_->queue.push_back(std::move(span));
  if (inner_->queue.size() >= inner_->settings.max_export_batch_size) inner_->cv.notify_one();
}

// Holds the mutex except while exporting, so spans can be queued during a slow export. With a
// batch size of 512 and 1200 spans queued, a wake for a full batch sends 512 and 512 and leaves
// 176; the timer or a stop sends those too.
void BatchProcessor::run(std::shared_ptr<Inner> inner) {
  using Clock = std::chrono::steady_clock;
  auto& in = *inner;
  const auto& settings = in.settings;
  auto next = Clock::now() + settings.schedule_delay;
  std::unique_lock lock(in.mutex);
  while (true) {
    in.cv.wait_until(lock, next, [&] {
      return in.stopping || in.queue.size() >= settings.max_export_batch_size;
    });
    bool timer = Clock::now() >= next;
    // Full batches go now; the timer and the shutdown take the rest too.
    while (!in.queue.empty() &&
           (in.stopping || timer || in.queue.size() >= settings.max_export_batch_size)) {
      std::vector<SpanData> batch;
      std::size_t n = std::min(in.queue.size(), settings.max_export_batch_size);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(in.queue.front()));
        in.queue.pop_front();
      }
      auto deadline = Clock::now() + settings.export_timeout;
      // Once a stop has begun, no export may run past the shutdown deadline.
      if (in.stop_deadline) deadline = std::min(deadline, *in.stop_deadline);
      lock.unlock();
      bool exported = in.exporter->export_batch(batch, deadline);
      lock.lock();
      // A failed batch is not queued again. Only failures seen after the stop began affect the
      // result of shutdown().
      if (!exported && in.stopping) in.failed_while_stopping = true;
    }
    // Checked after the inner loop, which empties the queue when stopping, so nothing accepted is
    // left unsent. `stopping` is read under the lock, so a stop requested during an export is
    // noticed on the next round.
    if (in.stopping) break;
    // Only an expired timer is rearmed; sending full batches does not postpone the remaining
    // spans.
    if (timer) next = Clock::now() + settings.schedule_delay;
  }
  in.finished = true;
  in.finished_cv.notify_all();
}

bool BatchProcessor::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(inner_->mutex);
  if (!inner_->stopping) {
    inner_->stopping = true;
    inner_->stop_deadline = deadline;
    inner_->cv.notify_one();
  }
  bool done = inner_->finished_cv.wait_until(lock, deadline, [&] { return inner_->finished; });
  lock.unlock();
  // The thread can't be joined within the deadline, so it is let go and finishes on its own
  // reference to Inner. A later call finds it not joinable and returns true.
  if (!done) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return !inner_->failed_while_stopping;
}

}  // namespace detail

TraceGuard::TraceGuard(std::shared_ptr<detail::Provider> provider)
    : provider_(std::move(provider)) {}

TraceGuard::TraceGuard(TraceGuard&&) noexcept = default;

TraceGuard& TraceGuard::operator=(TraceGuard&& other) noexcept {
  if (this != &other) {
    // The provider held so far is shut down before it is replaced, which may block for up to the
    // shutdown limit.
    if (provider_ && !shutdown()) {
      QOR_WARN("qor_observability::trace", "trace shutdown incomplete");
    }
    provider_ = std::move(other.provider_);
  }
  return *this;
}

TraceGuard::~TraceGuard() {
  if (provider_ && !shutdown()) {
    QOR_WARN("qor_observability::trace", "trace shutdown incomplete");
  }
}

// Emptying `provider_` first means the destructor neither repeats the shutdown nor logs after an
// explicit call. The global provider is cleared only if it is still this one: when a guard is
// assigned from a second init(), the newer provider is already installed and stays.
bool TraceGuard::shutdown() {
  if (!provider_) return true;
  auto provider = std::move(provider_);
  bool ok = provider->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  // Later spans of this process are neither recorded nor exported.
  if (detail::global_provider() == provider) detail::set_global_provider(nullptr);
  return ok;
}

namespace {

[[nodiscard]] std::expected<bool, SetupError> read_enabled() {
  auto value = env_var("QOR_TRACE_ENABLED");
  if (!value || *value == "false") return false;
  if (*value == "true") return true;
  return std::unexpected(
      setting_error("QOR_TRACE_ENABLED", "QOR_TRACE_ENABLED must be true or false"));
}

[[nodiscard]] std::expected<double, SetupError> read_ratio() {
  auto value = env_var("QOR_TRACE_SAMPLE_RATIO");
  if (!value) return 1.0;
  auto parsed = parse_f64(*value);
  if (!parsed) return std::unexpected(setting_error("QOR_TRACE_SAMPLE_RATIO", parsed.error()));
  // The finite check is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(*parsed) || *parsed < 0 || *parsed > 1) {
    return std::unexpected(
        setting_error("QOR_TRACE_SAMPLE_RATIO", "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"));
  }
  return *parsed;
}

// A standard numeric OTEL_* setting; unset or invalid gives the default.
std::uint64_t otel_number(const char* name, std::uint64_t fallback) {
  auto value = env_var(name);
  if (!value) return fallback;
  auto parsed = parse_u64(*value);
  return parsed ? *parsed : fallback;
}

}  // namespace

// Nothing is installed until all steps have succeeded, so an error leaves the current provider in
// place. The ratio is checked even when tracing is off.
std::expected<TraceGuard, SetupError> init(std::string_view service_name) {
  auto enabled = read_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  auto ratio = read_ratio();
  if (!ratio) return std::unexpected(ratio.error());
  detail::SpanLimits limits;
  limits.attribute_count = otel_number("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", 128);
  limits.event_count = otel_number("OTEL_SPAN_EVENT_COUNT_LIMIT", 128);
  limits.link_count = otel_number("OTEL_SPAN_LINK_COUNT_LIMIT", 128);
  std::unique_ptr<detail::BatchProcessor> processor;
  // With tracing off there is no exporter and no thread, but a disabled provider is still
  // installed.
  if (*enabled) {
    auto exporter = detail::make_otlp_http_exporter(std::string(service_name));
    if (!exporter) return std::unexpected(exporter.error());
    detail::BatchSettings batch;
    batch.schedule_delay = std::chrono::milliseconds(otel_number("OTEL_BSP_SCHEDULE_DELAY", 5000));
    // At least 1 here and for the batch size: a batch size of 0 would make run() loop forever,
    // taking no spans from a non-empty queue.
    batch.max_queue_size = std::max<std::uint64_t>(1, otel_number("OTEL_BSP_MAX_QUEUE_SIZE", 2048));
    batch.max_export_batch_size =
        std::max<std::uint64_t>(1, otel_number("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 512));
    // The queue never grows past its limit, so a larger batch size would never be reached and only
    // the timer would send. A queue of 100 with a batch of 512 gives batches of 100.
    batch.max_export_batch_size = std::min(batch.max_export_batch_size, batch.max_queue_size);
    batch.export_timeout = std::chrono::milliseconds(otel_number("OTEL_BSP_EXPORT_TIMEOUT", 30000));
    processor = std::make_unique<detail::BatchProcessor>(std::move(*exporter), batch);
  }
  auto provider = std::make_shared<detail::Provider>(std::string(service_name), *enabled, *ratio,
                                                     limits, std::move(processor));
  detail::set_global_provider(provider);
  return TraceGuard(std::move(provider));
}

}  // namespace qor::observability::trace
