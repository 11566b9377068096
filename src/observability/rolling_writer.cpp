#include "observability/rolling_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "async/failure.hpp"
#include "observability/bounded_queue.hpp"
#include "observability/files.hpp"

namespace qor::observability::logging {

namespace detail {

struct WriterShared {
  WriterShared(std::filesystem::path p, std::size_t capacity)
      : path(std::move(p)), queue(capacity), spare(std::min<std::size_t>(capacity, 4096), false) {}

  std::filesystem::path path;
  observability::detail::BoundedQueue<std::string> queue;
  // Written records' buffers, handed back to emitting threads: a buffer freed
  // on another thread than the one that allocated it is slow in malloc.
  observability::detail::BoundedQueue<std::string> spare;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> panicked{false};
  // What ended the thread when it panicked; read once the thread is joined.
  std::string panic;
  std::promise<MaybeIoError> reply;
  std::thread thread;
};

// Shared by every sender (writer copies and event writers); its destruction
// is the end of the last one.
struct WriterSenders {
  explicit WriterSenders(std::shared_ptr<WriterShared> s) : shared(std::move(s)) {}
  WriterSenders(const WriterSenders&) = delete;
  WriterSenders& operator=(const WriterSenders&) = delete;
  ~WriterSenders() {
    shared->senders_gone.store(true, std::memory_order_release);
    shared->queue.poke();
  }
  std::shared_ptr<WriterShared> shared;
};

}  // namespace detail

namespace {

using detail::WriterShared;

constexpr std::size_t kFileBuffer = 8192;
constexpr std::size_t kRecordBuffer = 512;
constexpr std::size_t kSpareLimit = 4096;  // larger buffers are not kept

// An append-only file behind an 8 KiB buffer.
class BufferedFile {
 public:
  BufferedFile() = default;
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kFileBuffer); }
  BufferedFile(BufferedFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
  BufferedFile& operator=(BufferedFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      buffer_ = std::move(o.buffer_);
    }
    return *this;
  }
  ~BufferedFile() { close(); }

  MaybeIoError write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kFileBuffer) {
      if (auto err = flush()) return err;
    }
    if (bytes.size() >= kFileBuffer) return write_all(bytes);
    buffer_.append(bytes);
    return std::nullopt;
  }

  [[nodiscard]] MaybeIoError flush() {
    if (buffer_.empty()) return std::nullopt;
    auto err = write_all(buffer_);
    buffer_.clear();
    return err;
  }

 private:
  void close() {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
      fd_ = -1;
    }
  }
  [[nodiscard]] MaybeIoError write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::from_errno(errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  int fd_ = -1;
  std::string buffer_;
};

struct Opened {
  BufferedFile file;
  std::uint64_t length;
};

[[nodiscard]] std::expected<Opened, IoError> open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(e));
  }
  return Opened{BufferedFile(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct RollingState {
  std::optional<CompressionSender> compression;
  std::filesystem::path path;
  BufferedFile file;
  std::uint64_t size = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_files = 0;
  std::uint64_t rotation_counter = 0;

  [[nodiscard]] MaybeIoError reopen() {
    auto opened = open_append(path);
    if (!opened) return opened.error();
    file = std::move(opened->file);
    size = opened->length;
    return std::nullopt;
  }

  [[nodiscard]] MaybeIoError rotate() {
    if (auto err = file.flush()) return err;
    if (!compression) {
      if (auto err = detail::shift_numbered(path, "", max_files)) return err;
      if (auto err = detail::rename_file(path, detail::with_suffix(path, ".1"), true)) return err;
      return reopen();
    }
    std::filesystem::path candidate;
    while (true) {
      ++rotation_counter;
      candidate =
          detail::with_suffix(path, fmt::format(".rotate.{}.{}", ::getpid(), rotation_counter));
      struct stat st {};
      if (::stat(candidate.c_str(), &st) != 0) break;
    }
    if (auto err = detail::rename_file(path, candidate, false)) return err;
    if (auto err = reopen()) return err;
    if (!compression->send(candidate)) {
      return IoError::broken_pipe("log compression worker stopped");
    }
    return std::nullopt;
  }

  [[nodiscard]] MaybeIoError write_record(std::string_view bytes) {
    if (size != 0 && saturating_add(size, bytes.size()) > max_bytes) {
      if (auto err = rotate()) return err;
    }
    if (auto err = file.write(bytes)) return err;
    size = saturating_add(size, bytes.size());
    return std::nullopt;
  }
};

void run_worker(std::shared_ptr<WriterShared> shared, RollingState state,
                std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> last_error;
  auto write = [&](std::string& bytes, bool& dirty) {
    if (auto err = state.write_record(bytes)) {
      if (!last_error) last_error = err->display();
    } else {
      dirty = true;
    }
    if (bytes.capacity() <= kSpareLimit) {
      bytes.clear();
      (void)shared->spare.try_push(std::move(bytes));
    }
  };
  auto deadline = Clock::now() + interval;
  while (true) {
    bool dirty = false;
    while (true) {
      // Shutdown, or no sender left (what they sent is all in the queue).
      if (shared->stop_requested.load(std::memory_order_acquire) ||
          shared->senders_gone.load(std::memory_order_acquire)) {
        while (auto record = shared->queue.try_pop()) write(*record, dirty);
        MaybeIoError result = state.file.flush();
        report_worker_health(shared->path, shared->dropped, last_error);
        shared->ended.store(true, std::memory_order_release);
        shared->reply.set_value(std::move(result));
        return;
      }
      if (auto record = shared->queue.try_pop()) {
        write(*record, dirty);
        if (Clock::now() >= deadline) break;
        continue;
      }
      if (Clock::now() >= deadline) break;
      shared->queue.wait_until(deadline);
    }
    if (dirty) {
      if (auto err = state.file.flush(); err && !last_error) last_error = err->display();
    }
    report_worker_health(shared->path, shared->dropped, last_error);
    deadline = Clock::now() + interval;
  }
}

void submit_record(WriterShared& shared, std::string&& record) {
  if (record.empty()) return;
  if (shared.ended.load(std::memory_order_acquire) || !shared.queue.try_push(std::move(record))) {
    shared.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// The shutdown's answer when the thread ended by an unexpected failure;
// once the thread is joined.
std::string writer_panic(const WriterShared& shared) {
  return "logging worker panicked: " + shared.panic;
}

}  // namespace

void report_worker_health(const std::filesystem::path& path, std::atomic<std::uint64_t>& dropped,
                          std::optional<std::string>& last_error) {
  std::uint64_t n = dropped.exchange(0, std::memory_order_acq_rel);
  if (n > 0) {
    detail::stderr_line(
        fmt::format("data-plane logging queue for {} dropped {} records", path.native(), n));
  }
  if (last_error) {
    detail::stderr_line(
        fmt::format("data-plane logging write failed for {}: {}", path.native(), *last_error));
    last_error.reset();
  }
}

EventWriter::EventWriter(std::shared_ptr<detail::WriterSenders> senders)
    : senders_(std::move(senders)) {
  if (auto spare = senders_->shared->spare.try_pop_shared()) buffer_ = std::move(*spare);
  buffer_.reserve(kRecordBuffer);
}

EventWriter::~EventWriter() {
  if (senders_) submit_record(*senders_->shared, std::move(buffer_));
}

void AsyncRollingWriter::submit(std::string&& record) const {
  submit_record(*senders_->shared, std::move(record));
}

std::expected<AsyncRollingWriter::Created, IoError> AsyncRollingWriter::create(
    const std::filesystem::path& path, const RollingSettings& settings) {
  RollingState state;
  CompressionGuard compression_guard;
  if (settings.compression) {
    auto started = start_compression(path, settings.max_files);
    if (!started) return std::unexpected(started.error());
    state.compression = std::move(started->sender);
    compression_guard = std::move(started->guard);
  }
  auto opened = open_append(path);
  if (!opened) return std::unexpected(opened.error());
  state.path = path;
  state.file = std::move(opened->file);
  state.size = opened->length;
  state.max_bytes = settings.max_bytes;
  state.max_files = settings.max_files;

  auto shared =
      std::make_shared<WriterShared>(path, std::max<std::size_t>(1, settings.queue_capacity));
  std::string thread_name = "log-writer-" + log_display_name(path);
  auto interval = std::max(settings.flush_interval, std::chrono::milliseconds(1));
  try {
    shared->thread = std::thread([shared, interval, st = std::move(state)]() mutable {
      try {
        run_worker(shared, std::move(st), interval);
      } catch (...) {
        // Not reported here: the report would be a record of this very
        // writer, which takes none any more. Its guard's shutdown answers
        // with it.
        shared->panic = async::describe_failure(std::current_exception());
        shared->panicked.store(true);
        shared->ended.store(true, std::memory_order_release);
        try {
          shared->reply.set_value(std::nullopt);
        } catch (...) {
          // The worker answered before it failed: that answer stands.
        }
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  detail::set_thread_name(shared->thread, thread_name);
  Created created;
  created.writer.senders_ = std::make_shared<detail::WriterSenders>(shared);
  created.guard.shared_ = shared;
  created.guard.compression_ = std::move(compression_guard);
  return created;
}

WorkerGuard::WorkerGuard(WorkerGuard&&) noexcept = default;

WorkerGuard& WorkerGuard::operator=(WorkerGuard&& other) noexcept {
  if (this != &other) {
    if (auto err = shutdown()) {
      detail::stderr_line("data-plane logging shutdown failed: " + err->display());
    }
    shared_ = std::move(other.shared_);
    compression_ = std::move(other.compression_);
  }
  return *this;
}

WorkerGuard::~WorkerGuard() {
  if (auto err = shutdown()) {
    detail::stderr_line("data-plane logging shutdown failed: " + err->display());
  }
}

MaybeIoError WorkerGuard::shutdown() {
  MaybeIoError result;
  if (shared_ && shared_->thread.joinable()) {
    auto shared = std::move(shared_);
    auto answer = shared->reply.get_future();
    if (shared->ended.load(std::memory_order_acquire)) {
      // Ended by itself (last sender gone, or a failure): its answer is set.
      shared->thread.join();
      if (shared->panicked.load()) {
        result = IoError::other(writer_panic(*shared));
      } else {
        result = answer.get();
      }
    } else {
      shared->stop_requested.store(true, std::memory_order_release);
      shared->queue.poke();
      result = detail::await_worker(
          shared->thread, answer,
          [&]() -> std::optional<std::string> {
            if (!shared->panicked.load()) return std::nullopt;
            return writer_panic(*shared);
          },
          "logging worker did not drain within five seconds");
    }
  }
  auto compression_result = compression_.shutdown();
  compression_ = CompressionGuard();
  if (!result) result = std::move(compression_result);
  return result;
}

}  // namespace qor::observability::logging
