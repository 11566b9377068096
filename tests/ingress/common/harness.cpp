/*
 * Support code for ingress tests: it captures log records in memory, runs curl and parses the
 * header file it leaves, and runs listener coroutines that a test can stop. Log capture works as a
 * pair: start swaps the global subscriber for one that feeds the sink, and restore puts the
 * earlier one back. Listener tasks pair up likewise, since spawn stores a stop signal and a future
 * for each task, and stop uses both.
 */
#include "tests/ingress/common/harness.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/timeout/factor.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::ingress::test_support {

void CaptureSink::write(std::string_view record) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(record);
}

std::vector<std::string> CaptureSink::matching(
    std::initializer_list<std::string_view> parts) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    // A line matches when it contains every part, in any order; an empty list of parts matches
    // every line.
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// Returns an empty string on success, otherwise the build error's text; on failure the global
// subscriber is left as it was.
std::string LogCapture::start(const std::string& filter, const std::string& log_dir) {
  if (log_dir.empty()) {
    ::setenv("QOR_LOG_FORMAT", "json", 1);
  } else {
    ::unsetenv("QOR_LOG_FORMAT");
    ::setenv("QOR_DATA_PLANE_LOG_DIR", log_dir.c_str(), 1);
  }
  ::setenv("QOR_LOG", filter.c_str(), 1);
  auto built = observability::logging::build("qor-test", true, sink);
  ::unsetenv("QOR_DATA_PLANE_LOG_DIR");
  if (!built) return built.error().display();
  guard_ = std::move(built->guard);
  previous_ = observability::logging::SubscriberPeer::replace_global(built->subscriber);
  active_ = true;
  return {};
}

void LogCapture::restore() {
  // Makes a second call, or one without a successful start, do nothing.
  if (!active_) return;
  active_ = false;
  observability::logging::SubscriberPeer::replace_global(previous_);
  previous_.reset();
  ::unsetenv("QOR_LOG_FORMAT");
  ::unsetenv("QOR_LOG");
}

std::string temp_stem(std::string_view tag) {
  static std::atomic<int> n{0};
  // The process id separates parallel test processes, the counter separates calls within one.
  return fmt::format("{}/qor-{}-{}-{}", ::testing::TempDir(), tag, ::getpid(), ++n);
}

CurlOutput run_curl(std::string command, const std::string& stem) {
  command += " 2>/dev/null";
  CurlOutput out;
  // Not popen: curl must not hold the test's own connections open.
  auto ran = qor::testing::run_command(command);
  out.exit_code = ran.exit_code;
  // The command must print the HTTP status to stdout; output that doesn't start with a number
  // gives 0.
  out.status = std::atoi(ran.output.c_str());
  out.body = qor::testing::TestPki::read(stem + ".body");
  out.head = qor::testing::TestPki::read(stem + ".head");
  std::remove((stem + ".body").c_str());
  std::remove((stem + ".head").c_str());
  return out;
}

std::map<std::string, std::string> parse_head(const std::string& raw) {
  std::map<std::string, std::string> fields;
  std::istringstream head(raw);
  for (std::string line; std::getline(head, line);) {
    const auto colon = line.find(':');
    // Skips lines without a colon, such as "HTTP/1.1 200 OK" and the blank last line.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value; "Content-Type: text/html\r" is stored as
    // "content-type" with "text/html".
    fields[name] = value;
  }
  return fields;
}

boost::asio::ip::tcp::acceptor bind_loopback(boost::asio::io_context& ioc) {
  using tcp = boost::asio::ip::tcp;
  // Port 0 lets the system pick a free port.
  return tcp::acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
}

void ListenerTasks::spawn(const boost::asio::any_io_executor& strand,
                          boost::asio::awaitable<void> task) {
  auto stop = std::make_shared<boost::asio::cancellation_signal>();
  done_.push_back(boost::asio::co_spawn(
      strand, std::move(task),
      boost::asio::bind_cancellation_slot(stop->slot(), boost::asio::use_future)));
  stops_.push_back(std::move(stop));
}

void ListenerTasks::stop(const boost::asio::any_io_executor& strand,
                         std::chrono::steady_clock::duration wait) {
  for (auto& s : stops_) {
    // Emitting isn't thread-safe, so it runs on the strand, which must be the one given to spawn.
    boost::asio::post(strand, [s] { s->emit(boost::asio::cancellation_type::terminal); });
  }
  for (auto& f : done_) {
    // The wait applies to each task in turn, not to all together.
    if (f.wait_for(::qor::testing::scaled(wait)) != std::future_status::ready)
      ADD_FAILURE() << "listener did not stop";
  }
  stops_.clear();
  done_.clear();
}

}  // namespace qor::ingress::test_support
