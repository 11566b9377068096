#include "observability/compression.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "async/failure.hpp"
#include "core/unicode.hpp"
#include "observability/env.hpp"
#include "observability/files.hpp"

namespace qor::observability::logging {

namespace detail {

struct CompressionShared {
  using Reply = std::shared_ptr<std::promise<MaybeIoError>>;
  using Message = std::variant<std::filesystem::path, Reply>;

  std::filesystem::path log_path;
  std::uint64_t max_files = 1;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool ended = false;         // the thread no longer takes messages
  bool panicked = false;      // the thread ended through an unexpected failure
  std::string panic;          // what that failure was
  bool senders_gone = false;  // no sender is left: drain and end
  MaybeIoError outcome;       // what the thread ended with when no one asked
  std::thread thread;

  bool push(Message m) {
    std::lock_guard lock(mutex);
    if (ended) return false;
    queue.push_back(std::move(m));
    cv.notify_one();
    return true;
  }

  void close_senders() {
    std::lock_guard lock(mutex);
    senders_gone = true;
    cv.notify_one();
  }
};

// Shared by the copies of one CompressionSender; its end is the last
// sender's.
struct CompressionSenders {
  explicit CompressionSenders(std::shared_ptr<CompressionShared> s) : shared(std::move(s)) {}
  CompressionSenders(const CompressionSenders&) = delete;
  CompressionSenders& operator=(const CompressionSenders&) = delete;
  ~CompressionSenders() { shared->close_senders(); }
  std::shared_ptr<CompressionShared> shared;
};

}  // namespace detail

namespace {

using detail::CompressionShared;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[nodiscard]] MaybeIoError write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// gzip (one member, level 1, no name/comment/extra, mtime 0) from `in` to `out`.
[[nodiscard]] MaybeIoError gzip_copy(int in, int out) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return IoError::other("gzip encoder could not be initialised");
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  unsigned char inbuf[8192];
  unsigned char outbuf[8192];
  bool eof = false;
  while (true) {
    if (z.avail_in == 0 && !eof) {
      ssize_t n = ::read(in, inbuf, sizeof inbuf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::from_errno(errno);
      }
      if (n == 0) eof = true;
      z.next_in = inbuf;
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = outbuf;
    z.avail_out = sizeof outbuf;
    int rc = deflate(&z, eof ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return IoError::other("gzip encoder failed");
    std::size_t have = sizeof outbuf - z.avail_out;
    if (auto err = write_all(out, outbuf, have)) return err;
    if (rc == Z_STREAM_END) return std::nullopt;
  }
}

void run_job(CompressionShared& s, const std::filesystem::path& source, std::uint64_t& seq,
             std::optional<std::string>& first_failure) {
  auto err = compress_rotation(s.log_path, source, s.max_files, seq);
  ++seq;
  if (err) {
    detail::stderr_line(fmt::format("data-plane log compression failed for {}: {}; retaining {}",
                                    s.log_path.native(), err->display(), source.native()));
    if (!first_failure) first_failure = err->display();
  }
}

[[nodiscard]] MaybeIoError failure_result(const std::optional<std::string>& first_failure) {
  if (!first_failure) return std::nullopt;
  return IoError::other(fmt::format("log compression failed: {}", *first_failure));
}

void run_compressor(std::shared_ptr<CompressionShared> s) {
  std::uint64_t seq = 1;
  std::optional<std::string> first_failure;
  try {
    while (true) {
      CompressionShared::Message message;
      {
        std::unique_lock lock(s->mutex);
        s->cv.wait(lock, [&] { return !s->queue.empty() || s->senders_gone; });
        if (s->queue.empty()) {
          // The last sender is gone and every job is done: nothing can come
          // but the guard's shutdown, which then finds the outcome here.
          s->ended = true;
          s->outcome = failure_result(first_failure);
          return;
        }
        message = std::move(s->queue.front());
        s->queue.pop_front();
      }
      if (auto* source = std::get_if<std::filesystem::path>(&message)) {
        run_job(*s, *source, seq, first_failure);
        continue;
      }
      auto reply = std::get<CompressionShared::Reply>(std::move(message));
      // Drain what is already queued, then answer and stop taking messages.
      while (true) {
        std::optional<std::filesystem::path> next;
        {
          std::lock_guard lock(s->mutex);
          while (!s->queue.empty() && !next) {
            if (auto* p = std::get_if<std::filesystem::path>(&s->queue.front())) next = *p;
            s->queue.pop_front();
          }
          if (!next) s->ended = true;
        }
        if (!next) break;
        run_job(*s, *next, seq, first_failure);
      }
      reply->set_value(failure_result(first_failure));
      return;
    }
  } catch (...) {
    // Not reported here: the report would be a record of the logging this
    // thread serves. Its guard's shutdown answers with it.
    std::string what = async::describe_failure(std::current_exception());
    std::lock_guard lock(s->mutex);
    s->ended = true;
    s->panicked = true;
    s->panic = std::move(what);
  }
}

// The shutdown's answer when the thread ended by an unexpected failure;
// under `s.mutex`.
std::string compression_panic(const CompressionShared& s) {
  return "log compression worker panicked: " + s.panic;
}

}  // namespace

std::string log_display_name(const std::filesystem::path& log_path) {
  std::string name = log_path.filename().native();
  if (name.empty() || !core::unicode::is_valid_utf8(name)) return "data-plane";
  return name;
}

std::filesystem::path compressed_rotated_path(const std::filesystem::path& log_path) {
  return detail::with_suffix(log_path, ".1.gz");
}

MaybeIoError compress_rotation(const std::filesystem::path& log_path,
                               const std::filesystem::path& source, std::uint64_t max_files,
                               std::uint64_t seq) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return IoError::from_errno(errno);
  auto tmp = detail::with_suffix(log_path, fmt::format(".1.gz.tmp.{}.{}", ::getpid(), seq));
  if (auto err = detail::remove_file(tmp, true)) return err;
  MaybeIoError result;
  {
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640)};
    if (out.fd < 0) {
      result = IoError::from_errno(errno);
    } else {
      result = gzip_copy(in.fd, out.fd);
    }
  }
  if (!result) result = detail::shift_numbered(log_path, ".gz", max_files);
  if (!result) result = detail::rename_file(tmp, compressed_rotated_path(log_path), false);
  if (!result) result = detail::remove_file(source, false);
  if (result) (void)detail::remove_file(tmp, true);
  return result;
}

std::expected<std::vector<std::filesystem::path>, IoError> recovery_scan(
    const std::filesystem::path& log_path) {
  std::vector<std::filesystem::path> out;
  std::string name = log_path.filename().native();
  if (name.empty() || !core::unicode::is_valid_utf8(name) || !log_path.has_parent_path())
    return out;
  std::filesystem::path dir = log_path.parent_path();
  std::string prefix = name + ".";

  struct Numbered {
    std::uint64_t n;
    std::filesystem::path path;
  };
  struct Candidate {
    std::optional<std::int64_t> mtime_ns;  // nothing: unknown, sorts first
    std::filesystem::path path;
  };
  std::vector<Numbered> numbered;
  std::vector<Candidate> candidates;

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(IoError::from_errno(errno));
  struct Close {
    DIR* d;
    ~Close() { ::closedir(d); }
  } close{d};
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      break;
    }
    std::string_view file(entry->d_name);
    if (!file.starts_with(prefix) || file.size() <= prefix.size()) continue;
    std::string_view suffix = file.substr(prefix.size());
    if (auto n = parse_u64(suffix)) {
      numbered.push_back({*n, dir / std::string(file)});
    } else if (suffix.size() > 6 && suffix.starts_with("rotate.")) {
      auto path = dir / std::string(file);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
      std::int64_t ns =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      candidates.push_back({ns, std::move(path)});
    }
  }
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const Numbered& a, const Numbered& b) { return a.n > b.n; });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns < b.mtime_ns; });
  for (auto& n : numbered) out.push_back(std::move(n.path));
  for (auto& c : candidates) out.push_back(std::move(c.path));
  return out;
}

bool CompressionSender::send(std::filesystem::path source) const {
  return senders_ && senders_->shared->push(std::move(source));
}

std::expected<CompressionStart, IoError> start_compression(const std::filesystem::path& log_path,
                                                           std::uint64_t max_files) {
  auto found = recovery_scan(log_path);
  if (!found) return std::unexpected(found.error());
  auto shared = std::make_shared<CompressionShared>();
  shared->log_path = log_path;
  shared->max_files = max_files;
  std::string thread_name = "log-compress-" + log_display_name(log_path);
  try {
    shared->thread = std::thread([shared] { run_compressor(shared); });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  detail::set_thread_name(shared->thread, thread_name);
  CompressionStart start;
  start.sender.senders_ = std::make_shared<detail::CompressionSenders>(shared);
  start.guard.shared_ = shared;
  for (auto& path : *found) {
    if (!shared->push(std::move(path))) {
      shared->thread.detach();
      start.guard.shared_.reset();
      return std::unexpected(IoError::other("log compression worker stopped during recovery"));
    }
  }
  return start;
}

CompressionGuard::CompressionGuard(CompressionGuard&&) noexcept = default;
CompressionGuard& CompressionGuard::operator=(CompressionGuard&& other) noexcept {
  if (this != &other) {
    if (auto err = shutdown()) {
      detail::stderr_line("data-plane log compression shutdown failed: " + err->display());
    }
    shared_ = std::move(other.shared_);
  }
  return *this;
}

CompressionGuard::~CompressionGuard() {
  if (auto err = shutdown()) {
    detail::stderr_line("data-plane log compression shutdown failed: " + err->display());
  }
}

MaybeIoError CompressionGuard::shutdown() {
  if (!shared_ || !shared_->thread.joinable()) return std::nullopt;
  auto shared = std::move(shared_);
  auto reply = std::make_shared<std::promise<MaybeIoError>>();
  auto answer = reply->get_future();
  if (!shared->push(reply)) {
    // The thread ended on its own (its last sender went, or it failed).
    shared->thread.join();
    std::lock_guard lock(shared->mutex);
    if (shared->panicked) return IoError::other(compression_panic(*shared));
    return std::move(shared->outcome);
  }
  return detail::await_worker(
      shared->thread, answer,
      [&]() -> std::optional<std::string> {
        std::lock_guard lock(shared->mutex);
        if (!shared->panicked) return std::nullopt;
        return compression_panic(*shared);
      },
      "log compression worker did not drain within five seconds");
}

}  // namespace qor::observability::logging
