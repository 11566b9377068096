// Command watches through qor-apiserver's embedded ingress under bursts: the
// environment's exec daemon writes thousands of states at once, and every
// subscriber that reads gets all of its own, in order; one that stops
// reading is let go and its connection reset while the others go on; and
// two hundred that read slowly hold no more than the watch queues' memory.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/execd/execd.hpp"
#include "testing/websocket/bounded_read.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/loopback_sockets.hpp"

namespace qor::ingress::assembly::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One state a client read.
struct Seen {
  std::string command;
  std::uint64_t version = 0;
};

// A daemon state frame.
std::string state_text(const std::string& command, std::uint64_t version) {
  return fmt::format(R"({{"op":"state","commandId":"{}","status":"RUNNING","stateVersion":{}}})",
                     command, version);
}

std::vector<std::string> commands(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("c{}", i));
  return out;
}

// One burst: `per_command` states of each command, versions from+1 ..
// from+per_command, the commands taking turns.
std::vector<std::string> burst(const std::vector<std::string>& of, std::uint64_t from,
                               std::uint64_t per_command) {
  std::vector<std::string> out;
  out.reserve(of.size() * per_command);
  for (std::uint64_t v = from + 1; v <= from + per_command; ++v) {
    for (const auto& c : of) out.push_back(state_text(c, v));
  }
  return out;
}

// Empty when `seen` holds, for each of `of`, its versions 1, 2, 3, ... in
// order, and nothing else: `per_command` of each (any number from 0 when
// `prefix`); else what is wrong.
std::string check_in_order(const std::vector<Seen>& seen, const std::vector<std::string>& of,
                           std::uint64_t per_command, bool prefix = false) {
  std::map<std::string, std::uint64_t> last;
  for (const auto& c : of) last[c] = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    auto it = last.find(seen[i].command);
    if (it == last.end())
      return fmt::format("state {}: command {} not subscribed", i, seen[i].command);
    if (seen[i].version != it->second + 1) {
      return fmt::format("state {}: {} version {} after {}", i, seen[i].command, seen[i].version,
                         it->second);
    }
    it->second = seen[i].version;
  }
  for (const auto& [c, n] : last) {
    if (prefix ? n > per_command : n != per_command) {
      return fmt::format("{}: {} states of {}", c, n, per_command);
    }
  }
  return {};
}

// One command-watch client over TLS, as a browser or a CLI holds it: it
// subscribes to commands of one environment and reads the ready frame; once
// `start` is called a thread of its own reads every message until the
// connection ends. Until then it reads nothing (with a small receive
// buffer, the server soon finds it full).
class Subscriber {
 public:
  Subscriber(std::uint16_t port, std::string_view key, const std::string& environment,
             std::vector<std::string> of, int receive_buffer = 0)
      : ssl_(asio::ssl::context::tls_client), ws_(io_, ssl_), commands_(std::move(of)) {
    ssl_.set_verify_mode(asio::ssl::verify_none);
    auto& socket = beast::get_lowest_layer(ws_);
    socket.open(tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    watchdog_ = std::make_unique<qor::testing::ReadWatchdog>(socket.native_handle(), kWait);
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    const std::string bearer = fmt::format("Bearer {}", key);
    ws_.set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& r) { r.set("authorization", bearer); }));
    ws_.handshake("localhost", "/api/environment/v1/commands/watch");
    std::string frame = R"({"protocolVersion":1,"op":"subscribe","commands":[)";
    for (std::size_t i = 0; i < commands_.size(); ++i) {
      if (i) frame += ",";
      frame +=
          fmt::format(R"({{"environmentId":"{}","commandId":"{}"}})", environment, commands_[i]);
    }
    frame += "]}";
    ws_.text(true);
    ws_.write(asio::buffer(frame));
    beast::flat_buffer buffer;
    if (!read_message(buffer)) ready_ = beast::buffers_to_string(buffer.data());
  }

  ~Subscriber() {
    ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  const std::string& ready() const { return ready_; }
  const std::vector<std::string>& subscribed() const { return commands_; }

  void start() {
    reader_ = std::thread([this] { read_all(); });
  }
  // For the benchmarks: reads `expected` messages as the anchor's clients
  // do (counting them, nothing parsed or kept), or until the connection
  // ends; `finish` waits for that and gives the count and when it was done.
  void start_counting(std::size_t expected) {
    reader_ = std::thread([this, expected] {
      beast::flat_buffer buffer;
      while (counted_ < expected) {
        if (read_message(buffer)) break;
        buffer.consume(buffer.size());
        ++counted_;
      }
      done_at_ = Clock::now();
    });
  }
  std::size_t finish() {
    if (reader_.joinable()) reader_.join();
    return counted_;
  }
  Clock::time_point done_at() const { return done_at_; }

  // Waits until `n` states arrived or the connection ended; whether they did.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return seen_.size() >= n || ended_; });
    return seen_.size() >= n;
  }
  // Waits until the connection ended; whether it did.
  bool wait_for_end() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return ended_; });
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Whether the server reset the connection, seen without reading from it.
  bool reset() {
    pollfd p{beast::get_lowest_layer(ws_).native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    return (p.revents & (POLLERR | POLLHUP)) != 0;
  }
  // The server's Close without a code: how a lagging subscriber is let go.
  bool closed_without_code() const {
    std::lock_guard lock(mu_);
    return ended_ && close_ && close_code_ == websocket::close_code::none;
  }
  std::string end_reason() const {
    std::lock_guard lock(mu_);
    return close_ ? fmt::format("close {}", static_cast<int>(close_code_)) : error_;
  }
  // When the first state arrived and when the connection ended.
  Clock::time_point first_at() const {
    std::lock_guard lock(mu_);
    return first_at_;
  }
  Clock::time_point ended_at() const {
    std::lock_guard lock(mu_);
    return ended_at_;
  }

 private:
  // One whole message within kWait: a state that never comes ends the
  // read (timed_out, its socket shut down) instead of holding the test.
  boost::system::error_code read_message(beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    {
      auto reading = watchdog_->read();
      ws_.read(buffer, ec);
    }
    if (watchdog_->fired()) ec = asio::error::timed_out;
    return ec;
  }

  void read_all() {
    beast::flat_buffer buffer;
    for (;;) {
      const boost::system::error_code ec = read_message(buffer);
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        ended_at_ = Clock::now();
        close_ = ec == websocket::error::closed;
        if (close_) close_code_ = static_cast<websocket::close_code>(ws_.reason().code);
        error_ = ec.message();
        changed_.notify_all();
        return;
      }
      auto value = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      Seen s;
      if (value.is_object()) {
        s.command = value.value("commandId", "");
        s.version = value.value("stateVersion", std::uint64_t{0});
      }
      if (seen_.empty()) first_at_ = Clock::now();
      seen_.push_back(std::move(s));
      changed_.notify_all();
    }
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
  // Ends a read that waits past kWait; gone before the socket closes.
  std::unique_ptr<qor::testing::ReadWatchdog> watchdog_;
  std::vector<std::string> commands_;
  std::string ready_;
  std::thread reader_;
  std::size_t counted_ = 0;
  Clock::time_point done_at_{};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool ended_ = false;
  bool close_ = false;
  websocket::close_code close_code_ = websocket::close_code::none;
  std::string error_;
  Clock::time_point first_at_{};
  Clock::time_point ended_at_{};
};

// A counter of the metrics page, or -1 when the page does not have it.
long long metric(std::uint16_t health, std::string_view name) {
  const std::string page = http_get(health, "/metrics");
  const std::string prefix = std::string("\n") + std::string(name) + " ";
  const auto at = page.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atoll(page.c_str() + at + prefix.size());
}

// A watch client that reads slowly, as one on a slow link or behind a busy
// page does: once subscribed it takes at most `chunk` bytes off its TLS
// connection every `interval` (a small receive buffer, so that its
// connection is soon full), until the connection ends.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, std::string_view key, const std::string& environment,
             const std::vector<std::string>& of, std::size_t chunk,
             std::chrono::milliseconds interval)
      : ssl_(asio::ssl::context::tls_client), ws_(io_, ssl_) {
    ssl_.set_verify_mode(asio::ssl::verify_none);
    auto& socket = beast::get_lowest_layer(ws_);
    socket.open(tcp::v4());
    const int receive_buffer = 16384;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                 sizeof receive_buffer);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    const std::string bearer = fmt::format("Bearer {}", key);
    ws_.set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& r) { r.set("authorization", bearer); }));
    ws_.handshake("localhost", "/api/environment/v1/commands/watch");
    std::string frame = R"({"protocolVersion":1,"op":"subscribe","commands":[)";
    for (std::size_t i = 0; i < of.size(); ++i) {
      if (i) frame += ",";
      frame += fmt::format(R"({{"environmentId":"{}","commandId":"{}"}})", environment, of[i]);
    }
    frame += "]}";
    ws_.text(true);
    ws_.write(asio::buffer(frame));
    beast::flat_buffer buffer;
    const auto got = qor::testing::read_within(io_, kWait, socket,
                                               [&](auto done) { ws_.async_read(buffer, done); });
    ready_ = !got.error &&
             beast::buffers_to_string(buffer.data()).find(R"("op":"ready")") != std::string::npos;
    reader_ = std::thread([this, chunk, interval] { read_slowly(chunk, interval); });
  }
  ~SlowReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
    reader_.join();
  }

  bool ready() const { return ready_; }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void read_slowly(std::size_t chunk, std::chrono::milliseconds interval) {
    std::vector<char> room(chunk);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (wake_.wait_for(lock, interval, [&] { return stop_; })) return;
      }
      const auto got = qor::testing::read_within(
          io_, kWait, beast::get_lowest_layer(ws_),
          [&](auto done) { ws_.next_layer().async_read_some(asio::buffer(room), done); });
      if (got.error) {
        std::lock_guard lock(mu_);
        ended_ = true;
        return;
      }
    }
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
  bool ready_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool ended_ = false;
};

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unread.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    (void)entry;
    ++n;
  }
  return n;
}

// The sample of a labelled metric (`name{labels}`), or -1.
long long labelled_metric(const std::string& page, std::string_view sample) {
  const std::string prefix = "\n" + std::string(sample) + " ";
  const auto at = page.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atoll(page.c_str() + at + prefix.size());
}

// The lines of a metrics page whose names begin with `prefix`, for a
// failure's message.
std::string metric_lines(const std::string& page, std::string_view prefix) {
  std::string out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out += line + "; ";
  }
  return out;
}

class WatchProcessTest : public EmbeddedIngressTest {
 protected:
  // qor-apiserver with `environments` environments of tenant-a reachable
  // through its ingress, and the given settings beside the fixture's.
  void start(std::size_t environments,
             std::map<std::string, std::optional<std::string>> settings = {}) {
    Server::Options with = options();
    for (auto& [name, value] : settings) with.env[name] = value;
    server = std::make_unique<Server>(scratch, std::move(with));
    api = server->port();
    ASSERT_GT(api, 0) << server->err();
    ASSERT_TRUE(eventually_ready());
    const std::string auth = fmt::format("-H 'Authorization: Bearer {}'", kKey);
    for (std::size_t i = 0; i < environments; ++i) {
      ids.push_back(create_reachable(api, tls, auth, fmt::format("watch-{}", i)));
      ASSERT_FALSE(ids.back().empty());
      ASSERT_NE(plane->execd(ids.back()), nullptr);
    }
  }

  // Waits until the daemon of `environment` has received `n` requests.
  bool requests_reach(const std::string& environment, std::size_t n) {
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until) {
      if (plane->execd(environment)->requests().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<Subscriber> subscribe(const std::string& environment, std::vector<std::string> of,
                                        int receive_buffer = 0) {
    auto s = std::make_unique<Subscriber>(tls, kKey, environment, std::move(of), receive_buffer);
    EXPECT_NE(s->ready().find(R"("op":"ready")"), std::string::npos) << s->ready();
    return s;
  }

  // ROUNDS bursts of PER_COMMAND states of every command of ALL, each burst
  // in one write of the daemon; each reader has all of its states before
  // the next burst goes, and in the end every reader has every state of its
  // command in order and is still subscribed.
  void send_rounds(const std::string& environment, const std::vector<std::string>& all,
                   const std::vector<std::unique_ptr<Subscriber>>& readers, std::uint64_t rounds,
                   std::uint64_t per_command) {
    for (std::uint64_t round = 0; round < rounds; ++round) {
      plane->execd(environment)->send_at_once(burst(all, round * per_command, per_command));
      for (auto& s : readers) {
        ASSERT_TRUE(s->wait_for((round + 1) * per_command))
            << "round " << round << ": " << s->subscribed()[0] << " has " << s->count()
            << " states, ended: " << s->end_reason();
      }
    }
    for (auto& s : readers) {
      EXPECT_EQ(check_in_order(s->seen(), s->subscribed(), rounds * per_command), "");
      EXPECT_FALSE(s->ended()) << s->end_reason();
    }
  }

  // Up to `joining` more slow readers of every command of `all`, until
  // `most` have joined; each must get its ready frame.
  void join_slow(std::vector<std::unique_ptr<SlowReader>>& slow, std::size_t joining,
                 std::size_t most, const std::string& environment,
                 const std::vector<std::string>& all, std::size_t chunk,
                 std::chrono::milliseconds interval) {
    for (std::size_t i = 0; i < joining && slow.size() < most; ++i) {
      slow.push_back(std::make_unique<SlowReader>(tls, kKey, environment, all, chunk, interval));
      ASSERT_TRUE(slow.back()->ready()) << "slow client " << slow.size();
    }
  }

  // The watch connections let go since start, by cause, from a metrics page.
  struct LetGo {
    long long queue = -1, memory = -1, stalled = -1;
    long long total() const { return queue + memory + stalled; }
  };
  static LetGo let_go_of(const std::string& page) {
    auto of = [&](const char* cause) {
      return labelled_metric(page,
                             fmt::format("command_watch_let_go_total{{cause=\"{}\"}}", cause));
    };
    return LetGo{of("queue"), of("memory"), of("stalled")};
  }
  LetGo let_go_now() { return let_go_of(body_of(http_get(health, "/metrics"))); }

  std::unique_ptr<Server> server;
  int api = 0;
  std::vector<std::string> ids;
};

// Ten subscribers of one environment, one command each; the daemon writes
// 2,000 states (200 of each command) in one write, ten times over. Each
// burst reaches the ingress's upstream reader at once, far more states than
// the environment's state broadcast holds: every subscriber still gets all
// of its states, in order, and none is closed.
TEST_F(WatchProcessTest, ABurstOfStatesReachesEverySubscriberWholeAndInOrder) {
  start(1);
  ASSERT_FALSE(HasFailure());
  const std::string& id = ids[0];
  const auto all = commands(10);
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (const auto& c : all) subscribers.push_back(subscribe(id, {c}));
  ASSERT_TRUE(requests_reach(id, all.size()));
  for (auto& s : subscribers) s->start();

  constexpr std::uint64_t kRounds = 10, kPerCommand = 200;
  ASSERT_NO_FATAL_FAILURE(send_rounds(id, all, subscribers, kRounds, kPerCommand));
  // One upstream watch carried it all; none was lost and opened again.
  EXPECT_EQ(plane->execd(id)->watches_accepted(), 1U);
  EXPECT_EQ(metric(health, "command_watch_reconnects"), 0);
  EXPECT_EQ(metric(health, "command_watch_connections"), 10);
}

// Beside ten reading subscribers, one subscribes to every command of the
// environment and stops reading (a small receive buffer, never read). The
// daemon sends far more than the stopped one's connection and its session's
// outbox hold: the stopped one is let go and, as it takes nothing for the
// stall bound, its connection is reset, while every reader gets every
// state, also the many sent after the stopped one was let go.
TEST_F(WatchProcessTest, ASubscriberThatStopsReadingIsResetAndTheOthersGoOn) {
  start(1);
  ASSERT_FALSE(HasFailure());
  const std::string& id = ids[0];
  const auto all = commands(10);
  std::vector<std::unique_ptr<Subscriber>> readers;
  for (const auto& c : all) readers.push_back(subscribe(id, {c}));
  auto stopped = subscribe(id, all, 4096);
  ASSERT_TRUE(requests_reach(id, 2 * all.size()));
  for (auto& s : readers) s->start();

  constexpr std::uint64_t kPerCommand = 200, kRounds = 60;
  ASSERT_NO_FATAL_FAILURE(send_rounds(id, all, readers, kRounds, kPerCommand));
  EXPECT_EQ(metric(health, "command_watch_reconnects"), 0);
  EXPECT_TRUE(qor::testing::wait_until([&] { return stopped->reset(); }, kWait));
  EXPECT_TRUE(qor::testing::wait_until(
      [&] { return metric(health, "command_watch_connections") == 10; }, kWait));
  EXPECT_EQ(plane->execd(id)->watches_accepted(), 1U);
}

// Ten subscribers that read (one command each) and, joining one after
// another while the daemon's bursts flow, ten that subscribe every command
// and never read (a small receive buffer). Each reader gets every state in
// order and stays subscribed; each non-reader's connection is reset within
// the stall bound (5 s) of its joining, as it takes nothing from the start.
// The daemon goes on sending until the last one is reset.
TEST_F(WatchProcessTest, NonReadersJoiningOneAfterAnotherAreResetAndTheReadersGetEverything) {
  start(1);
  ASSERT_FALSE(HasFailure());
  const std::string& id = ids[0];
  const auto all = commands(10);
  std::vector<std::unique_ptr<Subscriber>> readers;
  for (const auto& c : all) readers.push_back(subscribe(id, {c}));
  ASSERT_TRUE(requests_reach(id, all.size()));
  for (auto& s : readers) s->start();

  std::vector<std::unique_ptr<Subscriber>> idle;
  std::vector<Clock::time_point> joined, reset_at;
  auto look = [&] {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (reset_at[i] == Clock::time_point{} && idle[i]->reset()) reset_at[i] = Clock::now();
    }
  };
  constexpr std::uint64_t kPerCommand = 200;
  std::uint64_t rounds = 0;
  auto round = [&] {
    plane->execd(id)->send_at_once(burst(all, rounds * kPerCommand, kPerCommand));
    ++rounds;
    for (auto& s : readers) {
      ASSERT_TRUE(s->wait_for(rounds * kPerCommand))
          << "round " << rounds << ": " << s->subscribed()[0] << " has " << s->count()
          << " states, ended: " << s->end_reason();
    }
    look();
  };
  for (std::size_t i = 0; i < 10; ++i) {
    joined.push_back(Clock::now());
    reset_at.emplace_back();
    idle.push_back(subscribe(id, all, 4096));
    ASSERT_TRUE(requests_reach(id, all.size() * (idle.size() + 1)));
    for (int r = 0; r < 3; ++r) ASSERT_NO_FATAL_FAILURE(round());
  }
  // The stall bound of the ingress (5 s), a fifth of it for its look, and
  // a second for the subscription and the states to come in.
  const auto bound = qor::testing::scaled(std::chrono::milliseconds(5000 + 1000 + 1000));
  auto all_reset = [&] {
    return std::all_of(reset_at.begin(), reset_at.end(),
                       [](auto t) { return t != Clock::time_point{}; });
  };
  const auto until = joined.back() + bound + std::chrono::seconds(1);
  while (!all_reset() && Clock::now() < until) ASSERT_NO_FATAL_FAILURE(round());
  for (std::size_t i = 0; i < idle.size(); ++i) {
    ASSERT_NE(reset_at[i], Clock::time_point{}) << "non-reader " << i << " still connected";
    EXPECT_LE(reset_at[i] - joined[i], bound)
        << "non-reader " << i << " reset after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(reset_at[i] - joined[i]).count()
        << " ms";
  }
  for (auto& s : readers) {
    EXPECT_EQ(check_in_order(s->seen(), s->subscribed(), rounds * kPerCommand), "");
    EXPECT_FALSE(s->ended()) << s->end_reason();
  }
  EXPECT_TRUE(qor::testing::wait_until(
      [&] { return metric(health, "command_watch_connections") == 10; }, kWait));
  EXPECT_EQ(metric(health, "command_watch_reconnects"), 0);
  // Each non-reader's end is logged with its cause.
  std::size_t logged = 0;
  for (const char* cause : {"command watch client let go: its queue overflowed",
                            "command watch client reset: a write took nothing within the bound",
                            "command watch client reset: it read nothing within the bound"}) {
    logged += server->count_events(cause);
  }
  EXPECT_GE(logged, idle.size());
  std::printf("%llu rounds of %zu states until every non-reader was reset\n",
              static_cast<unsigned long long>(rounds), all.size() * kPerCommand);
}

// SIGTERM while the daemon's bursts flow to ten readers and five
// non-readers (let go or with a write waiting): the process drains and
// exits 0, every watch connection is ended by it, what each reader got is
// an in-order run, and no task outlives the drain. Repeated: the signal
// meets the fan-out at a different point each time.
TEST_F(WatchProcessTest, SigtermWhileStatesFlowToReadersAndNonReadersExitsCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    server = std::make_unique<Server>(scratch, options());
    api = server->port();
    ASSERT_GT(api, 0) << server->err();
    ASSERT_TRUE(eventually_ready());
    const std::string auth = fmt::format("-H 'Authorization: Bearer {}'", kKey);
    const std::string id = create_reachable(api, tls, auth, fmt::format("drain-{}", round));
    ASSERT_FALSE(id.empty());
    const auto all = commands(10);
    std::vector<std::unique_ptr<Subscriber>> readers, idle;
    for (const auto& c : all) readers.push_back(subscribe(id, {c}));
    for (int i = 0; i < 5; ++i) idle.push_back(subscribe(id, all, 4096));
    ASSERT_TRUE(requests_reach(id, all.size() * 6));
    for (auto& s : readers) s->start();

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bursts{0};
    std::thread daemon([&] {
      for (std::uint64_t b = 0; !stop && b < 2000; ++b) {
        plane->execd(id)->send_at_once(burst(all, b * 200, 200));
        ++bursts;
        std::this_thread::sleep_for(2ms);
      }
    });
    // Stopped and joined however the round ends.
    struct Joined {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~Joined() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } joined{stop, daemon};
    // Some of the stream is through, and more comes, when the signal goes.
    ASSERT_TRUE(readers[0]->wait_for(200 * (5 + 5 * round)))
        << readers[0]->count() << " states, ended: " << readers[0]->end_reason();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(30s), 0) << server->err();
    stop = true;
    daemon.join();
    for (auto& s : readers) {
      EXPECT_TRUE(s->wait_for_end());
      EXPECT_EQ(check_in_order(s->seen(), s->subscribed(), bursts * 200, true), "");
    }
    EXPECT_EQ(server->count_events("Ingress tasks still running after the drain"), 0U)
        << server->err();
    for (auto port : {tls, plain, health}) EXPECT_TRUE(port_free(port)) << port;
    server.reset();
  }
}

// Two hundred clients that subscribe every command and read slowly (4 KiB
// a second, as a browser tab in the background does, often enough not to
// be stalled) join twenty at a
// time while the daemon's bursts flow to ten readers, with the watch
// queues' memory set to 16 MiB. The process's memory grows by no more than
// that bound and a fixed allowance (the slow clients' TLS and session state,
// the allocator's slack); /metrics shows the bytes queued, never past the
// bound, and every slow client let go, each once; its page passes
// promtool's check; every reader gets every state in order and is never let
// go. Once the slow clients are gone the queues hold nothing and the
// process holds the descriptors it held before they came.
TEST_F(WatchProcessTest, SlowReadersStayWithinTheQueueMemoryWhileReadersGetEverything) {
  constexpr long long kBound = 16 << 20;
  constexpr long kAllowanceKib = 48 << 10;
  start(1, {{"QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES", std::to_string(kBound)}});
  ASSERT_FALSE(HasFailure());
  const std::string& id = ids[0];
  const auto all = commands(10);
  std::vector<std::unique_ptr<Subscriber>> readers;
  for (const auto& c : all) readers.push_back(subscribe(id, {c}));
  ASSERT_TRUE(requests_reach(id, all.size()));
  for (auto& s : readers) s->start();
  EXPECT_EQ(metric(health, "command_watch_queue_memory_bound_bytes"), kBound);

  constexpr std::uint64_t kPerCommand = 200;
  std::uint64_t rounds = 0;
  auto round = [&] {
    plane->execd(id)->send_at_once(burst(all, rounds * kPerCommand, kPerCommand));
    ++rounds;
    for (auto& s : readers) {
      ASSERT_TRUE(s->wait_for(rounds * kPerCommand))
          << "round " << rounds << ": " << s->subscribed()[0] << " has " << s->count()
          << " states, ended: " << s->end_reason();
    }
  };
  ASSERT_NO_FATAL_FAILURE(round());
  const pid_t pid = server->pid();
  const std::size_t descriptors = open_descriptors(pid);
  const long baseline = status_kib(pid, "VmRSS");
  // The peak from here on (VmHWM after its reset), where the kernel allows
  // the reset; else the largest sample.
  std::ofstream reset(fmt::format("/proc/{}/clear_refs", pid));
  reset << "5" << std::flush;
  const bool peak_reset = static_cast<bool>(reset);
  long peak = baseline;
  long long queued_peak = 0;
  auto sample = [&] {
    peak = std::max(peak, status_kib(pid, "VmRSS"));
    const long long queued = metric(health, "command_watch_queued_bytes");
    EXPECT_LE(queued, kBound);
    queued_peak = std::max(queued_peak, queued);
  };
  constexpr std::size_t kSlow = 200, kJoining = 20;
  std::vector<std::unique_ptr<SlowReader>> slow;
  while (rounds < 80 &&
         (slow.size() < kSlow || let_go_now().total() < static_cast<long long>(kSlow))) {
    ASSERT_NO_FATAL_FAILURE(
        join_slow(slow, kJoining, kSlow, id, all, 4096, std::chrono::milliseconds(1000)));
    ASSERT_NO_FATAL_FAILURE(round());
    sample();
  }
  const std::string page = body_of(http_get(health, "/metrics"));
  const LetGo gone = let_go_of(page);
  std::printf(
      "%llu rounds; let go: %lld for memory, %lld for their queue, %lld stalled; "
      "queued at most %lld bytes; memory %ld KiB before, %ld KiB at most\n",
      static_cast<unsigned long long>(rounds), gone.memory, gone.queue, gone.stalled, queued_peak,
      baseline, std::max(peak, peak_reset ? status_kib(pid, "VmHWM") : 0L));
  EXPECT_EQ(gone.total(), static_cast<long long>(kSlow));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under a sanitizer the server runs several times slower and its slow
  // clients are mostly reset as stalled before the memory fills.
  EXPECT_GT(gone.memory, 0);
#endif
  EXPECT_GT(queued_peak, 0);
  if (peak_reset) peak = std::max(peak, status_kib(pid, "VmHWM"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer's quarantine keeps freed memory resident and
  // ThreadSanitizer's shadow memory grows with every byte touched: the
  // resident set says nothing of the bound under either.
  (void)kAllowanceKib;
#else
  EXPECT_LE(peak - baseline, kBound / 1024 + kAllowanceKib)
      << "memory grew from " << baseline << " KiB to " << peak << " KiB";
#endif
  for (auto& s : readers) {
    EXPECT_EQ(check_in_order(s->seen(), s->subscribed(), rounds * kPerCommand), "");
    EXPECT_FALSE(s->ended()) << s->end_reason();
  }
  // The page an operator scrapes passes promtool's check.
  ASSERT_STRNE(QOR_PROMTOOL, "") << "promtool is missing: run scripts/setup (package prometheus)";
  const std::string file = scratch.write("metrics.txt", page);
  EXPECT_EQ(shell(fmt::format("{} check metrics < '{}' 2>&1; echo $?", QOR_PROMTOOL, file)), "0\n");

  slow.clear();
  EXPECT_TRUE(qor::testing::wait_until(
      [&] { return metric(health, "command_watch_connections") == 10; }, kWait));
  ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_TRUE(qor::testing::wait_until(
      [&] { return metric(health, "command_watch_queued_bytes") == 0; }, kWait));
  EXPECT_TRUE(qor::testing::wait_until([&] { return open_descriptors(pid) <= descriptors; }, kWait))
      << open_descriptors(pid) << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(metric(health, "command_watch_reconnects"), 0);
}

// With the watch queues' memory at 16 MiB, ten readers that each subscribe
// every command and take what they are sent, and two hundred clients that
// subscribe every command too and read 16 KiB every 4 s, joining twenty at
// a time while the daemon's bursts of 2,000 states flow. Each reader holds
// a whole burst at once, more than the bound over the connections open:
// memory gives way with the slow clients, which fall behind, never with a
// reader. Every reader gets every state in order (at least 20,000) and is
// never let go, slow clients are let go for memory, and /metrics keeps the
// queues, the frame pools' spares and the HTTP/2 blocks kept for reuse
// within the bounds it shows.
TEST_F(WatchProcessTest, ReadersThatTakeWhatTheyAreSentKeepEveryStateBesideSlowClients) {
  constexpr long long kBound = 16 << 20;
  start(1, {{"QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES", std::to_string(kBound)}});
  ASSERT_FALSE(HasFailure());
  const std::string& id = ids[0];
  const auto all = commands(10);
  constexpr std::size_t kReaders = 10;
  std::vector<std::unique_ptr<Subscriber>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) readers.push_back(subscribe(id, all));
  ASSERT_TRUE(requests_reach(id, kReaders * all.size()));
  for (auto& s : readers) s->start();

  constexpr std::uint64_t kPerCommand = 200;
  std::uint64_t rounds = 0;
  auto round = [&] {
    plane->execd(id)->send_at_once(burst(all, rounds * kPerCommand, kPerCommand));
    ++rounds;
    for (auto& s : readers) {
      ASSERT_TRUE(s->wait_for(rounds * kPerCommand * all.size()))
          << "round " << rounds << ": a reader has " << s->count()
          << " states, ended: " << s->end_reason() << "; "
          << metric_lines(body_of(http_get(health, "/metrics")), "command_watch_");
    }
  };
  long long queued_peak = 0;
  auto sample = [&] {
    const std::string page = body_of(http_get(health, "/metrics"));
    const long long queued = labelled_metric(page, "command_watch_queued_bytes");
    EXPECT_LE(queued, kBound);
    queued_peak = std::max(queued_peak, queued);
    EXPECT_LE(labelled_metric(page, "command_watch_frame_spare_bytes"),
              labelled_metric(page, "command_watch_frame_spare_bound_bytes"));
    EXPECT_LE(labelled_metric(page, "data_plane_ingress_h2_pooled_block_bytes"),
              labelled_metric(page, "data_plane_ingress_h2_pooled_block_bound_bytes"));
  };
  constexpr std::size_t kSlow = 200, kJoining = 20;
  std::vector<std::unique_ptr<SlowReader>> slow;
  // At least ten rounds (20,000 states to each reader), and on until every
  // slow client joined and memory let some go.
  while (rounds < 60 && (rounds < 10 || slow.size() < kSlow || let_go_now().memory <= 0)) {
    ASSERT_NO_FATAL_FAILURE(
        join_slow(slow, kJoining, kSlow, id, all, 16 << 10, std::chrono::milliseconds(4000)));
    ASSERT_NO_FATAL_FAILURE(round());
    sample();
  }
  const std::string page = body_of(http_get(health, "/metrics"));
  const LetGo gone = let_go_of(page);
  std::printf(
      "%llu rounds; let go: %lld for memory, %lld for their queue, %lld stalled; queued at most "
      "%lld bytes; frame spares %lld bytes; HTTP/2 blocks kept %lld bytes\n",
      static_cast<unsigned long long>(rounds), gone.memory, gone.queue, gone.stalled, queued_peak,
      labelled_metric(page, "command_watch_frame_spare_bytes"),
      labelled_metric(page, "data_plane_ingress_h2_pooled_block_bytes"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under a sanitizer the server runs several times slower and its slow
  // clients may be reset as stalled before the memory fills.
  EXPECT_GT(gone.memory, 0);
#endif
  EXPECT_GE(rounds * kPerCommand * all.size(), 20000U);
  for (auto& s : readers) {
    EXPECT_EQ(check_in_order(s->seen(), all, rounds * kPerCommand), "");
    EXPECT_FALSE(s->ended()) << s->end_reason();
  }
  EXPECT_EQ(metric(health, "command_watch_reconnects"), 0);
}

// The benchmark of scripts/bench watch: 100 subscribers (10 environments,
// one per command of 10 commands each) while every daemon writes bursts of
// 1,000 states (100 per command) back to back, 200,000 states each: some
// two million on each side, so that both runs last long enough (a second
// and more through the ingress, a few tenths straight) to measure the
// steady fan-out rather than the first records and wake-ups. Ours:
// states per second delivered to the subscribers until all arrived (one let
// go counts what it got until then). Anchor: the same bursts from the same
// daemons written straight to one plain WebSocket client each. Prints
// "row NAME OURS ANCHOR GOAL" lines for scripts/bench.
TEST_F(WatchProcessTest, DISABLED_StatesPerSecondWithAHundredSubscribers) {
  constexpr std::size_t kEnvironments = 10, kCommands = 10;
  constexpr std::uint64_t kBursts = 200, kPerCommand = 100;
  constexpr std::uint64_t kEach = kBursts * kPerCommand;  // states per subscriber
  start(kEnvironments);
  ASSERT_FALSE(HasFailure());
  const auto all = commands(kCommands);
  // Every environment has the same commands: one set of bursts serves all.
  std::vector<std::vector<std::string>> load;
  for (std::uint64_t b = 0; b < kBursts; ++b)
    load.push_back(burst(all, b * kPerCommand, kPerCommand));
  auto send_all = [&] {
    for (std::uint64_t b = 0; b < kBursts; ++b) {
      for (std::size_t e = 0; e < kEnvironments; ++e) plane->execd(ids[e])->send_at_once(load[b]);
    }
  };

  double ours = 0;
  std::size_t dropped = 0;
  {
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (const auto& id : ids) {
      for (const auto& c : all) subscribers.push_back(subscribe(id, {c}));
    }
    for (const auto& id : ids) ASSERT_TRUE(requests_reach(id, kCommands));
    for (auto& s : subscribers) s->start_counting(kEach);
    const auto t0 = Clock::now();
    send_all();
    // Until every subscriber has all of its states or ended; a subscriber
    // let go ends early, and the states it got count.
    Clock::time_point end = t0;
    std::size_t delivered = 0;
    for (auto& s : subscribers) {
      const std::size_t got = s->finish();
      if (got < kEach) ++dropped;
      delivered += got;
      end = std::max(end, s->done_at());
    }
    const double seconds = std::chrono::duration<double>(end - t0).count();
    ours = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    std::printf("through the ingress: %zu states in %.3f s, %zu subscribers let go\n", delivered,
                seconds, dropped);
  }
  // The sessions end their subscriptions: the upstream watches close.
  for (const auto& id : ids) {
    const auto until = Clock::now() + kWait;
    while (plane->execd(id)->watches_open() != 0 && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(plane->execd(id)->watches_open(), 0U);
  }

  // The anchor: each daemon writes the same bursts straight to one client.
  double anchor = 0;
  {
    struct Direct {
      asio::io_context io;
      websocket::stream<tcp::socket> ws{io};
      std::thread reader;
      std::size_t count = 0;
      Clock::time_point done{};
    };
    std::vector<std::unique_ptr<Direct>> clients;
    for (const auto& id : ids) {
      auto d = std::make_unique<Direct>();
      d->ws.next_layer().connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), plane->execd(id)->port()));
      timeval tv{static_cast<time_t>(kWait.count()), 0};
      ::setsockopt(d->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      d->ws.handshake("execd", "/commands/watch");
      clients.push_back(std::move(d));
    }
    for (const auto& id : ids) {
      const auto until = Clock::now() + kWait;
      while (plane->execd(id)->watches_open() != 1 && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
    const std::uint64_t total = kEach * kCommands;
    for (auto& d : clients) {
      d->reader = std::thread([&d = *d, total] {
        beast::flat_buffer buffer;
        while (d.count < total) {
          boost::system::error_code ec;
          d.ws.read(buffer, ec);
          if (ec) break;
          buffer.consume(buffer.size());
          ++d.count;
        }
        d.done = Clock::now();
      });
    }
    const auto t0 = Clock::now();
    send_all();
    std::size_t delivered = 0;
    Clock::time_point end = t0;
    for (auto& d : clients) {
      d->reader.join();
      delivered += d->count;
      end = std::max(end, d->done);
    }
    const double seconds = std::chrono::duration<double>(end - t0).count();
    anchor = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    std::printf("straight to a client: %zu states in %.3f s\n", delivered, seconds);
  }
  std::printf("row watch-states-per-s-100-subscribers %.0f %.0f >=0.3\n", ours, anchor);
  std::printf("row watch-subscribers-let-go-of-100 %zu 0 ours<=0\n", dropped);
  std::fflush(stdout);
}

// The second benchmark of scripts/bench watch: the states per second ten
// readers (one command each of ten) get while the daemon writes 100 bursts
// of 2,000 states back to back, with ten non-readers (every command, a small
// receive buffer, never read) joining one every ten bursts, against the same
// stream without them; the best of three runs of each, taking turns. The
// bursts are made before the clock starts, and the non-readers join from a
// thread of their own as the bursts go (the daemon does not wait for a
// client's handshake): the runs measure the ingress, not the test's own
// work. Prints "row NAME OURS ANCHOR GOAL".
TEST_F(WatchProcessTest, DISABLED_ReadersStatesPerSecondWithTenNonReadersJoining) {
  constexpr std::uint64_t kBursts = 100, kPerCommand = 200;
  start(1);
  ASSERT_FALSE(HasFailure());
  const std::string& id = ids[0];
  std::size_t subscribed = 0;
  // Each run has commands of its own, so the first run's readers (kept open,
  // so the upstream watch stays) get nothing of the second's.
  std::vector<std::unique_ptr<Subscriber>> readers, idle;
  auto run = [&](bool with_non_readers, const std::string& prefix) -> double {
    std::vector<std::string> of;
    for (int i = 0; i < 10; ++i) of.push_back(fmt::format("{}{}", prefix, i));
    const std::size_t first = readers.size();
    for (const auto& c : of) readers.push_back(subscribe(id, {c}));
    subscribed += of.size();
    EXPECT_TRUE(requests_reach(id, subscribed));
    const std::uint64_t each = kBursts * kPerCommand;
    std::vector<std::vector<std::string>> bursts;
    for (std::uint64_t b = 0; b < kBursts; ++b)
      bursts.push_back(burst(of, b * kPerCommand, kPerCommand));
    for (std::size_t i = first; i < readers.size(); ++i) readers[i]->start_counting(each);
    // The non-reader of every tenth burst joins as that burst goes.
    std::atomic<std::uint64_t> gone{0};
    std::thread joining;
    if (with_non_readers) {
      joining = std::thread([&] {
        for (std::uint64_t b = 0; b < kBursts; b += kBursts / 10) {
          while (gone.load() < b) std::this_thread::yield();
          idle.push_back(subscribe(id, of, 4096));
        }
      });
    }
    const auto t0 = Clock::now();
    for (std::uint64_t b = 0; b < kBursts; ++b) {
      gone = b;
      plane->execd(id)->send_at_once(bursts[b]);
    }
    gone = kBursts;
    if (joining.joinable()) joining.join();
    if (with_non_readers) subscribed += 10 * of.size();
    std::size_t delivered = 0;
    Clock::time_point end = t0;
    for (std::size_t i = first; i < readers.size(); ++i) {
      const std::size_t got = readers[i]->finish();
      EXPECT_EQ(got, each);
      delivered += got;
      end = std::max(end, readers[i]->done_at());
    }
    const double seconds = std::chrono::duration<double>(end - t0).count();
    std::printf("%s non-readers: %zu states to the readers in %.3f s\n",
                with_non_readers ? "with" : "without", delivered, seconds);
    return seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
  };
  // Taking turns, three of each, and the best of each: the machine's other
  // load moves single runs by more than the difference looked for.
  double without = 0, with = 0;
  for (const char* turn : {"a", "b", "c"}) {
    without = std::max(without, run(false, fmt::format("{}w", turn)));
    with = std::max(with, run(true, fmt::format("{}n", turn)));
  }
  std::printf("row watch-readers-states-per-s-10-non-readers-joining %.0f %.0f >=0.8\n", with,
              without);
  std::fflush(stdout);
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
