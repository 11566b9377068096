#pragma once
// The file destination of a logging layer. Emitting threads format each event
// into their own buffer and offer it to a bounded queue without waiting; one
// writer thread per log file appends, flushes on an interval, rotates by size
// and reports its own trouble as single lines on standard error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "observability/compression.hpp"
#include "observability/error.hpp"

namespace qor::observability::logging {

namespace detail {
struct WriterShared;
struct WriterSenders;
}  // namespace detail

// One event's bytes; the record is submitted when the writer is destroyed.
// It counts as a sender: the writer thread outlives every EventWriter.
class EventWriter {
 public:
  EventWriter(EventWriter&&) noexcept = default;
  EventWriter& operator=(EventWriter&&) = delete;
  ~EventWriter();
  std::string& buffer() { return buffer_; }
  void write(std::string_view bytes) { buffer_.append(bytes); }

 private:
  friend class AsyncRollingWriter;
  explicit EventWriter(std::shared_ptr<detail::WriterSenders> senders);
  std::shared_ptr<detail::WriterSenders> senders_;
  std::string buffer_;
};

// Drains and stops the writer thread (and then its compressor) at shutdown.
// The threads also end by themselves once the last AsyncRollingWriter copy
// and EventWriter are gone; the guard then only joins them and reports how
// they ended.
class WorkerGuard {
 public:
  WorkerGuard() = default;
  WorkerGuard(WorkerGuard&&) noexcept;
  WorkerGuard& operator=(WorkerGuard&&) noexcept;
  // Runs shutdown(); a failure is written to standard error as
  // "data-plane logging shutdown failed: {error}".
  ~WorkerGuard();

  // Waits for room to ask for the drain, then at most five seconds for it.
  [[nodiscard]] MaybeIoError shutdown();

 private:
  friend class AsyncRollingWriter;
  std::shared_ptr<detail::WriterShared> shared_;
  CompressionGuard compression_;
};

struct RollingSettings {
  std::uint64_t max_bytes = 40ull * 1048576;
  std::uint64_t max_files = 10;
  std::size_t queue_capacity = 32768;
  std::chrono::milliseconds flush_interval{200};
  bool compression = true;
};

class AsyncRollingWriter {
 public:
  struct Created;
  // Starts compression (when on), opens the log for appending and starts the
  // thread "log-writer-{name}".
  [[nodiscard]] static std::expected<Created, IoError> create(const std::filesystem::path& path,
                                                              const RollingSettings& settings);

  EventWriter make_writer() const { return EventWriter(senders_); }
  // Offers a finished record without waiting; a full queue or a stopped
  // writer drops it and counts it.
  void submit(std::string&& record) const;

 private:
  // Copies share one sender count; the thread drains and ends after the last.
  std::shared_ptr<detail::WriterSenders> senders_;
};

struct AsyncRollingWriter::Created {
  AsyncRollingWriter writer;
  WorkerGuard guard;
};

// Reports and resets the dropped count, then the stored write failure:
// "data-plane logging queue for {path} dropped {n} records" and
// "data-plane logging write failed for {path}: {message}".
void report_worker_health(const std::filesystem::path& path, std::atomic<std::uint64_t>& dropped,
                          std::optional<std::string>& last_error);

}  // namespace qor::observability::logging
