#pragma once
// Process-wide logging set-up from the environment: level filter, output
// format, standard output and rotating files, and the routing of ingress
// access ("qor_access") and audit ("qor_audit") events.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/error.hpp"
#include "observability/filter.hpp"
#include "observability/format.hpp"
#include "observability/log.hpp"
#include "observability/rolling_writer.hpp"
#include "observability/trace.hpp"

namespace qor::observability::logging {

// Keeps the log writers and the tracer provider for the life of the process.
// Dropping it drains the writers in creation order (main file, then access
// file), then shuts tracing down.
class LoggingGuard {
 public:
  LoggingGuard() = default;
  LoggingGuard(LoggingGuard&&) noexcept = default;
  LoggingGuard& operator=(LoggingGuard&&) noexcept;
  ~LoggingGuard();

  std::vector<WorkerGuard> workers;
  trace::TraceGuard trace;

 private:
  void release();
};

// Where standard-output records go (the process's standard output, or a
// capture in tests). Called by emitting threads, one record per call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view record) = 0;
};

// The process's standard output (an fd_sink over it that batches rounds),
// shared.
std::shared_ptr<Sink> stdout_sink();

// Records written to a descriptor, whole and in the order their writes took
// the sink. One thread writes at a time; a record that arrives meanwhile is
// appended to a queue the writing thread sends after its own, in one write
// with the others that arrived, so busy threads neither wait for each other's
// system calls nor make one each. A full queue (a reader that stopped
// reading) makes the next records wait, as a blocked write would. Every record
// has been written by the time the threads that wrote to the sink have
// returned from it; the descriptor stays the caller's.
//
// With `batch_rounds`, a record written on a worker loop's thread
// (async::Workers) is held until the loop's round of ready handlers ends, and
// the round's records go in one write: a busy loop makes one system call for
// many requests' records, and none waits past the round, which ends before
// the loop waits for I/O. Records of other threads are written as above.
std::shared_ptr<Sink> fd_sink(int fd, bool batch_rounds = false);

// The settings `init` reads, in the order it reads them.
struct LogSettings {
  std::optional<std::filesystem::path> dir;
  RollingSettings rolling;
  bool stdout_enabled = true;
  bool access_enabled = true;
  bool audit_enabled = true;
  bool json = false;
  bool ansi = true;
};

// Which events a layer's routing filter lets through, by event target.
struct Routing {
  enum class Kind { Main, Access, Json };
  Kind kind = Kind::Main;
  bool ingress_logs = false;
  bool ingress_to_stdout = false;
  bool access = false;  // the access setting (and ingress_logs, except for Json)
  bool audit = false;

  bool passes(std::string_view target) const;
};

// The event subscriber: the layers built by `init`, in output order.
class Subscriber {
 public:
  struct Layer {
    enum class Format { Full, Compact, Json };
    Format format = Format::Full;
    bool ansi = false;
    std::optional<log::EnvFilter> level_filter;  // none: every level passes
    Routing routing;
    std::shared_ptr<Sink> sink;                // standard output layers
    std::optional<AsyncRollingWriter> writer;  // file layers
  };

  explicit Subscriber(std::vector<Layer> layers);

  void dispatch(const log::EventView& event) const;
  // The most verbose level a level-filtered layer passes (5: none), and
  // whether a layer takes access and audit events at every level.
  int min_level() const;
  bool special_any_level() const;

 private:
  // Replaces the process-wide subscriber whatever is installed; returns the
  // previous one.
  static std::shared_ptr<Subscriber> replace_global(std::shared_ptr<Subscriber> subscriber);

  std::vector<Layer> layers_;

  friend class SubscriberPeer;  // tests/observability/subscriber_peer.hpp
};

struct Built {
  std::shared_ptr<Subscriber> subscriber;
  LoggingGuard guard;
};

// Everything `init` does except installing the subscriber process-wide.
[[nodiscard]] std::expected<Built, SetupError> build(std::string_view service_name,
                                                     bool ingress_logs,
                                                     std::shared_ptr<Sink> standard_output);

// Installs the subscriber as the process-wide default; fails when one is
// already installed.
[[nodiscard]] std::expected<void, SetupError> install(std::shared_ptr<Subscriber> subscriber);

// Configures logging and tracing from the environment, once per process.
[[nodiscard]] std::expected<LoggingGuard, SetupError> init(std::string_view service_name,
                                                           bool ingress_logs);

}  // namespace qor::observability::logging
