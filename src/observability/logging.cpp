#include "observability/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "async/failure.hpp"
#include "async/workers.hpp"
#include "base/detailed_error.hpp"
#include "core/unicode.hpp"
#include "observability/env.hpp"
#include "observability/files.hpp"
#include "observability/format.hpp"

namespace qor::observability::logging {

namespace {

constexpr std::uint64_t kMaxSizeMb = 1ull << 44;
// Bounds of our own: a larger queue is not worth preallocating, and a longer
// interval would not be a flush interval any more.
constexpr std::uint64_t kMaxQueueCapacity = 1ull << 20;
constexpr std::uint64_t kMaxFlushIntervalMs = 86'400'000;

// A mutex whose waiter spins a little before it sleeps. Every loop's records
// pass the sink's lock for a moment each; with a plain mutex a loop that
// finds it taken went to sleep at once and had to be woken, each costing
// more than the few instructions the holder needed.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_;
};

class FdSink;

// A worker loop's records of one round, held by its thread until the round
// ends (a loop answers many requests a round when busy: their records go in
// one system call). The sink is kept alive while it has held records.
struct HeldRecords {
  std::shared_ptr<FdSink> sink;
  std::string records;
};
thread_local HeldRecords t_held;

class FdSink final : public Sink, public std::enable_shared_from_this<FdSink> {
 public:
  FdSink(int fd, bool batch_rounds) : fd_(fd), batch_rounds_(batch_rounds) {}
  ~FdSink() override {
    std::unique_lock lock(mutex_);
    wait_until(lock, [this] { return !writing_; });
    write_all(pending_);
  }

  void write(std::string_view record) override {
    if (batch_rounds_ && hold(record)) return;
    write_now(record);
  }

 private:
  // Past this much a round's records are written at once.
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  bool hold(std::string_view record) {
    auto& held = t_held;
    if (held.sink.get() != this) {
      // Another sink holds this thread's records: this one writes now.
      if (held.sink != nullptr) return false;
      if (!async::at_round_end(&write_held, nullptr)) return false;
      held.sink = shared_from_this();
    }
    held.records.append(record);
    if (held.records.size() >= kHeldBytes) write_held(nullptr);
    return true;
  }

  static void write_held(void* /*unused*/) {
    auto& held = t_held;
    if (held.sink == nullptr) return;
    const std::shared_ptr<FdSink> sink = std::move(held.sink);
    sink->write_now(held.records);
    held.records.clear();
  }

  void write_now(std::string_view record) {
    std::unique_lock lock(mutex_);
    if (writing_) {
      wait_until(lock, [this] { return !writing_ || pending_.size() < kQueueBytes; });
      if (writing_) {
        // The thread writing takes it along.
        pending_.append(record);
        return;
      }
    }
    writing_ = true;
    lock.unlock();
    write_all(record);
    lock.lock();
    while (!pending_.empty()) {
      // Only the writing thread touches `batch_`; both buffers keep their
      // capacity, so a busy sink allocates nothing.
      batch_.swap(pending_);
      wake_waiters();
      lock.unlock();
      write_all(batch_);
      batch_.clear();
      lock.lock();
    }
    writing_ = false;
    wake_waiters();
  }

  // Records queued behind a write in progress before the next ones wait.
  static constexpr std::size_t kQueueBytes = 256 * 1024;

  // Waits on drained_ with the count of waiters kept, so that a write
  // nobody waits for wakes nobody: the condition variable's notify takes a
  // lock of its own, another cache line every loop would pass per record.
  template <class Predicate>
  void wait_until(std::unique_lock<AdaptiveMutex>& lock, Predicate ready) {
    ++waiters_;
    drained_.wait(lock, ready);
    --waiters_;
  }
  void wake_waiters() {
    if (waiters_ != 0) drained_.notify_all();
  }

  void write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const int fd_;
  const bool batch_rounds_;
  // The lock starts a cache line of its own: every loop takes it per record,
  // and the line it moves between cores on must not be the one holding the
  // vtable pointer, which each record reads before it.
  alignas(64) AdaptiveMutex mutex_;
  std::condition_variable_any drained_;
  bool writing_ = false;
  std::size_t waiters_ = 0;  // threads in wait_until; under mutex_
  std::string pending_;
  std::string batch_;
};

std::mutex g_install_mutex;
std::shared_ptr<Subscriber> g_subscriber_owner;
std::atomic<const Subscriber*> g_subscriber{nullptr};

// A failure nobody else reports (a task nobody awaited, a failure caught and
// answered), as an ERROR event of the target of the code that caught it.
void log_task_failure(std::string_view target, std::string_view event, std::string_view what) {
  QOR_ERROR(target, event, {"error", what});
}

void publish(const std::shared_ptr<Subscriber>& s) {
  async::set_failure_reporter(s ? &log_task_failure : nullptr);
  log::detail::g_min_level.store(s ? s->min_level() : 5, std::memory_order_relaxed);
  log::detail::g_special_any_level.store(s && s->special_any_level(), std::memory_order_relaxed);
  g_subscriber.store(s.get(), std::memory_order_release);
}

IoError io_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

[[nodiscard]] std::expected<void, SetupError> prepare_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(SetupError(io_error(ec).display()));
  auto probe = dir / fmt::format(".write-probe-{}", ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SetupError(IoError::from_errno(errno).display()));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0)
    return std::unexpected(SetupError(IoError::from_errno(errno).display()));
  return {};
}

}  // namespace

std::shared_ptr<Sink> stdout_sink() {
  static auto sink = std::make_shared<FdSink>(STDOUT_FILENO, true);
  return sink;
}

std::shared_ptr<Sink> fd_sink(int fd, bool batch_rounds) {
  return std::make_shared<FdSink>(fd, batch_rounds);
}

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    release();
    workers = std::move(other.workers);
    trace = std::move(other.trace);
  }
  return *this;
}

LoggingGuard::~LoggingGuard() { release(); }

void LoggingGuard::release() {
  for (auto& worker : workers) {
    if (auto err = worker.shutdown()) {
      detail::stderr_line("data-plane logging shutdown failed: " + err->display());
    }
  }
  workers.clear();
  trace = trace::TraceGuard();
}

bool Routing::passes(std::string_view target) const {
  bool is_access = target == "qor_access";
  bool is_audit = target == "qor_audit";
  switch (kind) {
    case Kind::Main:
      if (!ingress_logs) return true;
      if (is_access) return ingress_to_stdout && access;
      if (is_audit) return ingress_to_stdout && audit;
      return true;
    case Kind::Access:
      if (is_access) return access;
      if (is_audit) return audit;
      return false;
    case Kind::Json:
      if (!ingress_logs) return true;
      if (is_access) return access;
      if (is_audit) return audit;
      return true;
  }
  return false;
}

Subscriber::Subscriber(std::vector<Layer> layers) : layers_(std::move(layers)) {}

void Subscriber::dispatch(const log::EventView& event) const {
  thread_local std::string scratch;
  for (const auto& layer : layers_) {
    if (layer.level_filter && !layer.level_filter->enabled(event.level, event.target)) continue;
    if (!layer.routing.passes(event.target)) continue;
    auto format = [&](std::string& out) {
      switch (layer.format) {
        case Layer::Format::Full:
          log::format_full(out, event, layer.ansi);
          break;
        case Layer::Format::Compact:
          log::format_compact(out, event);
          break;
        case Layer::Format::Json:
          log::format_json(out, event);
          break;
      }
    };
    if (layer.writer) {
      EventWriter record = layer.writer->make_writer();
      format(record.buffer());
    } else if (layer.sink) {
      scratch.clear();
      format(scratch);
      layer.sink->write(scratch);
    }
  }
}

int Subscriber::min_level() const {
  int lowest = 5;
  for (const auto& layer : layers_) {
    if (layer.level_filter) lowest = std::min(lowest, layer.level_filter->min_level());
  }
  return lowest;
}

bool Subscriber::special_any_level() const {
  for (const auto& layer : layers_) {
    if (!layer.level_filter) return true;
  }
  return false;
}

std::expected<Built, SetupError> build(std::string_view service_name, bool ingress_logs,
                                       std::shared_ptr<Sink> standard_output) {
  LogSettings s;
  if (auto dir = env_var("QOR_DATA_PLANE_LOG_DIR")) {
    auto trimmed = core::unicode::trim(*dir);
    if (!trimmed.empty()) {
      s.dir = std::filesystem::path(std::string(trimmed));
      if (auto ok = prepare_directory(*s.dir); !ok) {
        return std::unexpected(
            setting_error("QOR_DATA_PLANE_LOG_DIR " + s.dir->string(), ok.error().display()));
      }
    }
  }
  auto size_mb = parse_positive("QOR_DATA_PLANE_LOG_MAX_SIZE_MB", 40);
  if (!size_mb) return std::unexpected(size_mb.error());
  auto max_files = parse_positive("QOR_DATA_PLANE_LOG_MAX_FILES", 10);
  if (!max_files) return std::unexpected(max_files.error());
  auto capacity = parse_positive("QOR_DATA_PLANE_LOG_QUEUE_CAPACITY", 32768);
  if (!capacity) return std::unexpected(capacity.error());
  auto flush_ms = parse_positive("QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS", 200);
  if (!flush_ms) return std::unexpected(flush_ms.error());
  if (*size_mb >= kMaxSizeMb) {
    return std::unexpected(setting_error("QOR_DATA_PLANE_LOG_MAX_SIZE_MB",
                                         "QOR_DATA_PLANE_LOG_MAX_SIZE_MB is too large"));
  }
  if (*capacity > kMaxQueueCapacity) {
    return std::unexpected(setting_error("QOR_DATA_PLANE_LOG_QUEUE_CAPACITY",
                                         "QOR_DATA_PLANE_LOG_QUEUE_CAPACITY is too large"));
  }
  if (*flush_ms > kMaxFlushIntervalMs) {
    return std::unexpected(setting_error("QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS",
                                         "QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS is too large"));
  }
  s.rolling.max_bytes = *size_mb * 1048576;
  s.rolling.max_files = *max_files;
  s.rolling.queue_capacity = static_cast<std::size_t>(*capacity);
  s.rolling.flush_interval = std::chrono::milliseconds(*flush_ms);
  for (auto [name, slot] :
       {std::pair{"QOR_DATA_PLANE_LOG_STDOUT", &s.stdout_enabled},
        std::pair{"QOR_DATA_PLANE_INGRESS_ACCESS_LOG_ENABLED", &s.access_enabled},
        std::pair{"QOR_DATA_PLANE_INGRESS_AUDIT_LOG_ENABLED", &s.audit_enabled}}) {
    auto value = parse_bool(name);
    if (!value) return std::unexpected(value.error());
    *slot = *value;
  }
  auto compression = parse_compression();
  if (!compression) return std::unexpected(compression.error());
  s.rolling.compression = *compression;

  Built built;
  auto tracing = trace::init(service_name);
  if (!tracing) return std::unexpected(tracing.error());
  built.guard.trace = std::move(*tracing);

  auto json = json_enabled();
  if (!json) return std::unexpected(json.error());
  s.json = *json;
  auto no_color = env_var("NO_COLOR");
  s.ansi = !no_color || no_color->empty();

  std::vector<Subscriber::Layer> layers;
  if (s.json) {
    if (s.dir) {
      return std::unexpected(setting_error(
          "QOR_LOG_FORMAT", "JSON logging uses stdout; leave QOR_DATA_PLANE_LOG_DIR unset"));
    }
    if (s.stdout_enabled) {
      Routing routing{Routing::Kind::Json, ingress_logs, false, s.access_enabled, s.audit_enabled};
      layers.push_back({Subscriber::Layer::Format::Json, false, log::EnvFilter::from_env(), routing,
                        standard_output, std::nullopt});
    }
    built.subscriber = std::make_shared<Subscriber>(std::move(layers));
    return built;
  }

  bool access = ingress_logs && s.access_enabled;
  bool audit = ingress_logs && s.audit_enabled;
  std::optional<AsyncRollingWriter> main_writer, access_writer;
  if (s.dir) {
    const auto main_path = *s.dir / (std::string(service_name) + ".log");
    auto main = AsyncRollingWriter::create(main_path, s.rolling);
    if (!main) {
      return std::unexpected(
          setting_error("QOR_DATA_PLANE_LOG_DIR file " + base::path_shown(main_path.string()),
                        main.error().display()));
    }
    main_writer = main->writer;
    built.guard.workers.push_back(std::move(main->guard));
    if (access || audit) {
      const auto access_path = *s.dir / "ingress-frontend-access.log";
      auto acc = AsyncRollingWriter::create(access_path, s.rolling);
      if (!acc) {
        return std::unexpected(
            setting_error("QOR_DATA_PLANE_LOG_DIR file " + base::path_shown(access_path.string()),
                          acc.error().display()));
      }
      access_writer = acc->writer;
      built.guard.workers.push_back(std::move(acc->guard));
    }
  }
  bool ingress_to_stdout = !access_writer && (access || audit);
  Routing main_routing{Routing::Kind::Main, ingress_logs, ingress_to_stdout, access, audit};
  auto filter = log::EnvFilter::from_env();
  using Format = Subscriber::Layer::Format;
  if (s.stdout_enabled) {
    layers.push_back({Format::Full, s.ansi, filter, main_routing, standard_output, std::nullopt});
  }
  if (main_writer) {
    layers.push_back({Format::Full, false, filter, main_routing, nullptr, main_writer});
  }
  if (access_writer) {
    Routing routing{Routing::Kind::Access, ingress_logs, false, access, audit};
    layers.push_back({Format::Compact, false, std::nullopt, routing, nullptr, access_writer});
  }
  built.subscriber = std::make_shared<Subscriber>(std::move(layers));
  return built;
}

std::expected<void, SetupError> install(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_install_mutex);
  if (g_subscriber_owner) {
    return std::unexpected(SetupError("a global default trace dispatcher has already been set"));
  }
  g_subscriber_owner = std::move(subscriber);
  publish(g_subscriber_owner);
  return {};
}

std::expected<LoggingGuard, SetupError> init(std::string_view service_name, bool ingress_logs) {
  // A filter that keeps every warning out of the log is no failure (the
  // operator may want silence), but it must not pass unnoticed: a typo
  // ("verbose", "inf") reads as a target name with everything else off.
  // Said once, where the process starts, beside the log it silences.
  if (auto value = env_var("QOR_LOG")) {
    if (auto why = log::EnvFilter::silencing(*value)) {
      const std::string line = std::string(service_name) + ": " + *why + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  auto built = build(service_name, ingress_logs, stdout_sink());
  if (!built) return std::unexpected(built.error());
  if (auto ok = install(built->subscriber); !ok) return std::unexpected(ok.error());
  return std::move(built->guard);
}

std::shared_ptr<Subscriber> Subscriber::replace_global(std::shared_ptr<Subscriber> subscriber) {
  // An event being written on another thread may still hold the subscriber
  // that is replaced (dispatch reads a plain pointer): every subscriber that
  // was ever published stays alive until the process ends.
  static std::vector<std::shared_ptr<Subscriber>> published;
  std::lock_guard lock(g_install_mutex);
  if (subscriber) published.push_back(subscriber);
  auto previous = std::move(g_subscriber_owner);
  g_subscriber_owner = std::move(subscriber);
  publish(g_subscriber_owner);
  return previous;
}

}  // namespace qor::observability::logging

namespace qor::observability::log::detail {

void dispatch(Level level, std::string_view target, const Span* span, std::string_view message,
              std::initializer_list<Field> fields) {
  dispatch_fields(level, target, span, message,
                  std::span<const Field>(fields.begin(), fields.size()));
}

void dispatch_fields(Level level, std::string_view target, const Span* span,
                     std::string_view message, std::span<const Field> fields) {
  const auto* subscriber = logging::g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  EventView event{std::chrono::system_clock::now(),        level, target, message, fields,
                  span != nullptr ? span->data() : nullptr};
  subscriber->dispatch(event);
}

}  // namespace qor::observability::log::detail
