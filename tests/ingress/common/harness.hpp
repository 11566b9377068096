#pragma once
// What the ingress tests on loopback share: a log sink that keeps every
// record, a curl runner, and the listener tasks a test starts on its strand
// and cancels at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "observability/logging.hpp"
#include "testing/certs/certs.hpp"
#include "testing/command/run_command.hpp"

namespace qor::ingress::test_support {

// Keeps every log record written while a test runs.
class CaptureSink final : public observability::logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(record);
  }
  // Lines that hold every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    return matching(parts).size();
  }
  std::vector<std::string> lines_with(std::string_view part) const { return matching({part}); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// JSON log records at `filter` go to a CaptureSink while this lives; the
// logger in place before comes back at restore() (or destruction).
class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { restore(); }

  // Empty on success, else why the logger could not be built.
  [[nodiscard]] std::string start(const std::string& filter) {
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    ::setenv("QOR_LOG", filter.c_str(), 1);
    auto built = observability::logging::build("qor-test", true, sink);
    if (!built) return built.error().display();
    guard_ = std::move(built->guard);
    previous_ = observability::logging::detail::replace_global_for_testing(built->subscriber);
    active_ = true;
    return {};
  }

  void restore() {
    if (!active_) return;
    active_ = false;
    observability::logging::detail::replace_global_for_testing(previous_);
    previous_.reset();
    ::unsetenv("QOR_LOG_FORMAT");
    ::unsetenv("QOR_LOG");
  }

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();

 private:
  bool active_ = false;
  std::shared_ptr<observability::logging::Subscriber> previous_;
  observability::logging::LoggingGuard guard_;
};

// What a curl run left: its exit code, the status it printed with
// `-w '%{http_code}'`, the body and (with `-D`) the raw answer head.
struct CurlOutput {
  int exit_code = -1;
  int status = 0;
  std::string body;
  std::string head;
};

// A fresh file stem under the test temp dir; `<stem>.body` and `<stem>.head`
// are where a curl command writes.
inline std::string temp_stem(std::string_view tag) {
  static std::atomic<int> n{0};
  return fmt::format("{}/qor-{}-{}-{}", ::testing::TempDir(), tag, ::getpid(), ++n);
}

// Runs a shell command that writes the body to `<stem>.body` (and the head to
// `<stem>.head` if it asks curl for one) and prints only the status code.
inline CurlOutput run_curl(std::string command, const std::string& stem) {
  command += " 2>/dev/null";
  CurlOutput out;
  // Not popen: curl must not hold the test's own connections open.
  auto ran = qor::testing::run_command(command);
  out.exit_code = ran.exit_code;
  out.status = std::atoi(ran.output.c_str());
  out.body = qor::testing::TestPki::read(stem + ".body");
  out.head = qor::testing::TestPki::read(stem + ".head");
  std::remove((stem + ".body").c_str());
  std::remove((stem + ".head").c_str());
  return out;
}

// The fields of a raw answer head: lower-case names, trimmed values, the last
// one where a name repeats.
inline std::map<std::string, std::string> parse_head(const std::string& raw) {
  std::map<std::string, std::string> fields;
  std::istringstream head(raw);
  for (std::string line; std::getline(head, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    fields[name] = value;
  }
  return fields;
}

// A listening socket on 127.0.0.1 with a port the system picks.
inline boost::asio::ip::tcp::acceptor bind_loopback(boost::asio::io_context& ioc) {
  using tcp = boost::asio::ip::tcp;
  return tcp::acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
}

// Serving tasks spawned on one strand, each with its own cancellation, so a
// test can end them all and wait for them.
class ListenerTasks {
 public:
  template <class Strand>
  void spawn(const Strand& strand, boost::asio::awaitable<void> task) {
    auto stop = std::make_shared<boost::asio::cancellation_signal>();
    done_.push_back(boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(stop->slot(), boost::asio::use_future)));
    stops_.push_back(std::move(stop));
  }

  // Cancels every task and waits up to `wait` for each; a task that does not
  // end is a test failure.
  template <class Strand>
  void stop(const Strand& strand, std::chrono::steady_clock::duration wait) {
    for (auto& s : stops_) {
      boost::asio::post(strand, [s] { s->emit(boost::asio::cancellation_type::terminal); });
    }
    for (auto& f : done_) {
      if (f.wait_for(wait) != std::future_status::ready) ADD_FAILURE() << "listener did not stop";
    }
    stops_.clear();
    done_.clear();
  }

 private:
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> stops_;
  std::vector<std::future<void>> done_;
};

}  // namespace qor::ingress::test_support
