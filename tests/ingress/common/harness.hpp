#pragma once
// What the ingress tests on loopback share: a log sink that keeps every
// record, a curl runner, and the listener tasks a test starts on its strand
// and cancels at the end. Compiled once (harness.cpp, the library
// qor_test_ingress_harness) for every test that uses it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "observability/logging.hpp"
#include "testing/certs/certs.hpp"
#include "testing/command/run_command.hpp"

namespace qor::ingress::test_support {

// Keeps every log record written while a test runs.
class CaptureSink final : public observability::logging::Sink {
 public:
  void write(std::string_view record) override;
  // Lines that hold every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const;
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

  // Empty on success, else why the logger could not be built. With
  // `log_dir` the data-plane logs go to files there (in their own format),
  // the rest to the sink as text.
  [[nodiscard]] std::string start(const std::string& filter, const std::string& log_dir = {});

  void restore();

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
std::string temp_stem(std::string_view tag);

// Runs a shell command that writes the body to `<stem>.body` (and the head to
// `<stem>.head` if it asks curl for one) and prints only the status code.
CurlOutput run_curl(std::string command, const std::string& stem);

// The fields of a raw answer head: lower-case names, trimmed values, the last
// one where a name repeats.
std::map<std::string, std::string> parse_head(const std::string& raw);

// A listening socket on 127.0.0.1 with a port the system picks.
boost::asio::ip::tcp::acceptor bind_loopback(boost::asio::io_context& ioc);

// Serving tasks spawned on one strand, each with its own cancellation, so a
// test can end them all and wait for them.
class ListenerTasks {
 public:
  void spawn(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task);

  // Cancels every task and waits up to `wait` for each; a task that does not
  // end is a test failure.
  void stop(const boost::asio::any_io_executor& strand, std::chrono::steady_clock::duration wait);

 private:
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> stops_;
  std::vector<std::future<void>> done_;
};

}  // namespace qor::ingress::test_support
