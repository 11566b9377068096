#pragma once
// Internals of tracing: recorded spans, the provider with its sampler, the
// batch processor and the exporter interface.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "observability/error.hpp"
#include "observability/trace.hpp"

namespace qor::observability::trace::detail {

struct SpanLimits {
  std::size_t attribute_count = 128;
  std::size_t event_count = 128;
  std::size_t link_count = 128;
};

struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::Internal;
  SpanContext context;
  std::array<std::uint8_t, 8> parent_span_id{};  // zeros: a root span
  bool parent_remote = false;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::uint32_t dropped_attributes = 0;
  bool failed = false;
  std::string status_message;
};

class Provider;

// A span being recorded; shared by its `Trace` handle and the thread-local
// current context while a scope runs.
struct SpanRecord {
  std::shared_ptr<Provider> provider;
  std::mutex mutex;
  SpanData data;
  bool ended = false;
};

// Receives finished batches; called from the processor thread only.
class Exporter {
 public:
  virtual ~Exporter() = default;
  // True when the collector accepted the batch before `deadline`.
  virtual bool export_batch(const std::vector<SpanData>& spans,
                            std::chrono::steady_clock::time_point deadline) = 0;
};

struct BatchSettings {
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};
};

// Collects ended spans (dropping them when the queue is full) and exports
// them from its own thread every schedule delay or once a batch is full.
class BatchProcessor {
 public:
  BatchProcessor(std::unique_ptr<Exporter> exporter, BatchSettings settings);
  ~BatchProcessor();

  void on_end(SpanData span);
  // Exports everything queued; false when an export failed or the work did
  // not finish by `deadline`.
  bool shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Inner {
    std::unique_ptr<Exporter> exporter;
    BatchSettings settings;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<SpanData> queue;
    bool stopping = false;
    bool finished = false;
    bool failed_while_stopping = false;  // an export after the stop request failed
    std::optional<std::chrono::steady_clock::time_point> stop_deadline;
    std::condition_variable finished_cv;
  };
  // The thread owns a share of `Inner`, so it may outlive a shutdown that
  // timed out while an export was still in flight.
  static void run(std::shared_ptr<Inner> inner);

  std::shared_ptr<Inner> inner_;
  std::thread thread_;
};

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  Provider(std::string service_name, bool enabled, double ratio, SpanLimits limits,
           std::unique_ptr<BatchProcessor> processor);

  const std::string& service_name() const { return service_name_; }
  const SpanLimits& limits() const { return limits_; }
  // The sampling decision for a new span under `parent`.
  bool should_sample(const SpanContext& parent, const std::array<std::uint8_t, 16>& trace_id) const;
  bool recording() const { return processor_ != nullptr; }
  bool enabled() const { return enabled_; }
  void on_end(SpanData span);
  bool shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::string service_name_;
  bool enabled_;
  double ratio_;
  SpanLimits limits_;
  std::mutex mutex_;
  std::unique_ptr<BatchProcessor> processor_;
  bool shut_down_ = false;
};

// The trace-id ratio decision: the low 8 bytes of the id, shifted right by
// one, against ratio × 2^63.
bool ratio_sampled(double ratio, const std::array<std::uint8_t, 16>& trace_id);

// The installed provider while it samples anything; none when tracing is off.
std::shared_ptr<Provider> global_provider();
// Whether an enabled provider is installed (global_provider is not null).
bool enabled();
void set_global_provider(std::shared_ptr<Provider> provider);

}  // namespace qor::observability::trace::detail
