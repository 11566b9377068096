#include "testing/execd/execd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <array>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace qor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One open watch. Everything runs on the fake's single thread.
struct Watch {
  explicit Watch(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closing = false;
};
}  // namespace

class ExecdFake::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(std::optional<std::uint16_t> fallback)
      : fallback_(fallback), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  void start() {
    asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
    thread_ = std::thread([this] {
      io_.run();
      finished_.set_value();
    });
  }

  void stop() {
    asio::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      for (auto& w : watches_) w->ws.next_layer().close(ignored);
      for (auto& s : stuck_sockets_) s.close(ignored);
    });
    work_.reset();
    // Every task ends once its socket is closed; a straggler is cut off.
    if (finished_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      io_.stop();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::size_t open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::size_t pings() const {
    std::lock_guard lock(mu_);
    return pings_;
  }
  void set_stuck(bool stuck) {
    std::lock_guard lock(mu_);
    stuck_ = stuck;
  }
  void answer_subscribe(std::optional<std::string> status) {
    std::lock_guard lock(mu_);
    answer_ = std::move(status);
  }

  // Runs `f` on the fake's thread and waits for it.
  template <class F>
  void on_thread(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void send_all(const std::string& text) {
    on_thread([&] {
      for (auto& w : watches_) queue(w, text);
    });
  }

  void close_all() {
    on_thread([&] {
      for (auto& w : watches_) {
        if (w->closing) continue;
        w->closing = true;
        asio::co_spawn(io_, close_watch(w), asio::detached);
      }
    });
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) co_return;
      bool stuck = false;
      {
        std::lock_guard lock(self->mu_);
        stuck = self->stuck_;
      }
      if (stuck) {
        self->stuck_sockets_.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(self->io_, serve(self, std::move(socket)), asio::detached);
    }
  }

  // One connection: one request, by path. Requests the daemon does not serve
  // go on, byte for byte, to the fallback port when there is one.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data, 65536),
                                                   "\r\n\r\n", kTuple);
    if (ec) co_return;
    http::request_parser<http::empty_body> parser;
    parser.skip(true);  // a body, if any, stays in `data` for the fallback
    boost::system::error_code pec;
    parser.put(asio::buffer(data.data(), n), pec);
    if (pec || !parser.is_header_done()) co_return;
    http::request<http::empty_body> request = parser.release();
    if (request.target() == "/commands/watch" && websocket::is_upgrade(request)) {
      co_await watch(self, std::move(socket), std::move(request));
      co_return;
    }
    if (self->fallback_) {
      co_await carry(std::move(socket), std::move(data), *self->fallback_);
      co_return;
    }
    http::response<http::string_body> answer(http::status::not_found, request.version());
    answer.set(http::field::content_type, "text/plain");
    answer.body() = "not found\n";
    answer.prepare_payload();
    auto [wec, written] = co_await http::async_write(socket, answer, kTuple);
    (void)wec;
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer{};
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> carry(tcp::socket socket, std::string data, std::uint16_t port) {
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    auto service = std::make_shared<tcp::socket>(client->get_executor());
    auto [cec] = co_await service->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) co_return;
    auto [wec, written] = co_await asio::async_write(*service, asio::buffer(data), kTuple);
    if (wec) co_return;
    asio::co_spawn(client->get_executor(), pump(service, client), asio::detached);
    co_await pump(client, service);
  }

  static asio::awaitable<void> watch(std::shared_ptr<Impl> self, tcp::socket socket,
                                     http::request<http::empty_body> request) {
    auto w = std::make_shared<Watch>(std::move(socket));
    w->ws.control_callback([self](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(self->mu_);
      ++self->pings_;
    });
    auto [ec] = co_await w->ws.async_accept(request, kTuple);
    if (ec) co_return;
    self->watches_.push_back(w);
    {
      std::lock_guard lock(self->mu_);
      ++self->accepted_;
      ++self->open_;
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await w->ws.async_read(buffer, kTuple);
      if (rec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      self->on_request(w, text);
    }
    self->watches_.remove(w);
    std::lock_guard lock(self->mu_);
    --self->open_;
  }

  void on_request(const std::shared_ptr<Watch>& w, const std::string& text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    std::string record = "invalid " + text;
    std::string command;
    std::string op;
    if (value.is_object() && value.size() == 2 && value.contains("op") &&
        value["op"].is_string() && value.contains("commandIds") &&
        value["commandIds"].is_array() && value["commandIds"].size() == 1 &&
        value["commandIds"][0].is_string()) {
      op = value["op"].get<std::string>();
      command = value["commandIds"][0].get<std::string>();
      record = op + " " + command;
    }
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(record);
      answer = answer_;
    }
    if (answer && op == "subscribe") {
      nlohmann::json state = {
          {"op", "state"}, {"commandId", command}, {"status", *answer}, {"stateVersion", 1}};
      queue(w, state.dump());
    }
  }

  void queue(const std::shared_ptr<Watch>& w, std::string text) {
    if (w->closing) return;
    w->outbox.push_back(std::move(text));
    if (!w->writing) {
      w->writing = true;
      asio::co_spawn(io_, drain(w), asio::detached);
    }
  }

  static asio::awaitable<void> drain(std::shared_ptr<Watch> w) {
    while (!w->outbox.empty() && !w->closing) {
      std::string text = std::move(w->outbox.front());
      w->outbox.pop_front();
      w->ws.text(true);
      auto [ec, n] = co_await w->ws.async_write(asio::buffer(text), kTuple);
      if (ec) break;
    }
    w->writing = false;
  }

  static asio::awaitable<void> close_watch(std::shared_ptr<Watch> w) {
    auto [ec] = co_await w->ws.async_close(websocket::close_code::normal, kTuple);
    (void)ec;
  }

  std::optional<std::uint16_t> fallback_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::promise<void> finished_;
  // Touched only on the fake's thread.
  std::list<std::shared_ptr<Watch>> watches_;
  std::vector<tcp::socket> stuck_sockets_;
  // Read by the test's thread.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::size_t pings_ = 0;
  bool stuck_ = false;
  std::optional<std::string> answer_;
};

ExecdFake::ExecdFake(std::optional<std::uint16_t> fallback_port)
    : impl_(std::make_shared<Impl>(fallback_port)) {
  impl_->start();
}
ExecdFake::~ExecdFake() { impl_->stop(); }

std::uint16_t ExecdFake::port() const { return impl_->port(); }
std::vector<std::string> ExecdFake::requests() const { return impl_->requests(); }
std::size_t ExecdFake::watches_accepted() const { return impl_->accepted(); }
std::size_t ExecdFake::watches_open() const { return impl_->open(); }
std::size_t ExecdFake::pings() const { return impl_->pings(); }
void ExecdFake::send(std::string text) { impl_->send_all(text); }
void ExecdFake::send_state(const std::string& command_id, const std::string& status,
                           std::uint64_t state_version) {
  nlohmann::json state = {{"op", "state"},
                          {"commandId", command_id},
                          {"status", status},
                          {"stateVersion", state_version}};
  impl_->send_all(state.dump());
}
void ExecdFake::close_watches() { impl_->close_all(); }
void ExecdFake::set_stuck(bool stuck) { impl_->set_stuck(stuck); }
void ExecdFake::answer_subscribe(std::optional<std::string> status) {
  impl_->answer_subscribe(std::move(status));
}

}  // namespace qor::testing
