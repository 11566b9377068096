#include "testing/execd/execd.hpp"

#include <array>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

namespace qor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The send buffer of a connection (the kernel doubles it).
constexpr int kSendBuffer = 256 * 1024;
// A write's completion condition that hands the socket everything left at
// once: Asio's default gives it at most 64 KiB per call, which split every
// range answer (a 64 KiB body and its head) into two sends, and two reads
// and wake-ups at the other end.
std::size_t whole_rest(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// What an open watch sends next: a text message through the WebSocket
// layer, or bytes that already are whole frames, written as they are.
struct Outgoing {
  std::string bytes;
  bool framed = false;
};

// One open watch. Everything runs on the fake's single thread.
struct Watch {
  explicit Watch(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<Outgoing> outbox;
  bool writing = false;
  bool closing = false;
};

// `texts` as unmasked text frames, back to back.
std::string text_frames(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    out.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
    } else {
      out.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    out += text;
  }
  return out;
}
}  // namespace

class ExecdFake::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using FileRequest = ExecdFake::FileRequest;
  Impl(std::optional<std::uint16_t> fallback, std::uint16_t port)
      : fallback_(fallback),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}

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
      for (auto& w : raw_watches_) w->ws.next_layer().close(ignored);
      for (auto& s : stuck_sockets_) s.close(ignored);
      stopping_ = true;
      for (auto& t : held_) t->cancel();
    });
    work_.reset();
    // Every task ends once its socket is closed; a straggler is cut off.
    if (finished_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      io_.stop();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& io() { return io_; }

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
      for (auto& w : watches_) queue(w, Outgoing{text});
    });
  }

  void send_all_at_once(const std::vector<std::string>& texts) {
    const std::string frames = text_frames(texts);
    on_thread([&] {
      for (auto& w : watches_) queue(w, Outgoing{frames, true});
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

  void set_raw(bool raw) {
    std::lock_guard lock(mu_);
    raw_ = raw;
  }
  std::string raw_bytes() const {
    std::lock_guard lock(mu_);
    return raw_bytes_;
  }
  std::size_t raw_ended() const {
    std::lock_guard lock(mu_);
    return raw_ended_;
  }
  // Queued on every raw watch: the bytes of one call go out whole, after
  // those of the calls before.
  void send_raw(const std::string& bytes) {
    on_thread([&] {
      for (auto& w : raw_watches_) {
        w->outbox.push_back(Outgoing{bytes, true});
        if (w->writing) continue;
        w->writing = true;
        asio::co_spawn(io_, drain_raw(w), asio::detached);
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
        ++self->connections_;
      }
      if (stuck) {
        self->stuck_sockets_.push_back(std::move(socket));
        continue;
      }
      // Answers go out as they are written: no wait for the peer's ACK
      // between a head and its body. A range read's answer (head and 64 KiB)
      // fits the send buffer whole, so it leaves in one write rather than a
      // full buffer's worth and then the rest.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
      // Answers first go out with a direct send that never waits (send_now).
      socket.non_blocking(true, ignored);
      asio::co_spawn(self->io_, serve(self, std::move(socket)), asio::detached);
    }
  }

  // One connection: requests one after the other, by path, while both
  // sides keep it (a file answer keeps it unless the request said "close";
  // anything else is the connection's last request). Requests the daemon
  // does not serve go on, byte for byte, to the fallback port when there is
  // one.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    std::string data;
    // Every answer of the connection is built here: its capacity is kept
    // from one answer to the next instead of a fresh block per range read.
    std::string wire;
    for (;;) {
      auto [ec, n] = co_await read_head(socket, data);
      if (ec) break;
      http::request_parser<http::empty_body> parser;
      parser.skip(true);  // a body, if any, stays in `data` for the fallback
      boost::system::error_code pec;
      parser.put(asio::buffer(data.data(), n), pec);
      if (pec || !parser.is_header_done()) break;
      const bool keep = parser.keep_alive();
      http::request<http::empty_body> request = parser.release();
      if (request.target() == "/commands/watch" && websocket::is_upgrade(request)) {
        co_await watch(self, std::move(socket), std::move(request));
        co_return;
      }
      if (is_file_endpoint(request.target())) {
        const bool more =
            co_await serve_file(self, socket, data, wire, n, std::move(request), keep);
        if (more) continue;
        break;
      }
      if (self->fallback_) {
        co_await carry(std::move(socket), std::move(data), *self->fallback_);
        co_return;
      }
      http::response<http::string_body> answer(http::status::not_found, request.version());
      answer.set(http::field::content_type, "text/plain");
      answer.keep_alive(false);
      answer.body() = "not found\n";
      answer.prepare_payload();
      auto [wec, written] = co_await http::async_write(socket, answer, kTuple);
      (void)wec;
      break;
    }
    co_await linger(socket);
  }

  // Reads until `data` holds a whole request head (at most 64 KiB); the
  // head's size with its blank line. What follows the head stays in `data`.
  // The end is looked for in the bytes read so far only once each (a
  // plain search, not a byte-by-byte walk over buffer iterators).
  static asio::awaitable<std::tuple<error_code, std::size_t>> read_head(tcp::socket& socket,
                                                                        std::string& data) {
    constexpr std::string_view kEnd = "\r\n\r\n";
    constexpr std::size_t kMaxHead = 65536;
    std::size_t searched = 0;
    for (;;) {
      const auto at = std::string_view(data).find(kEnd, searched);
      if (at != std::string_view::npos) co_return std::tuple{error_code{}, at + kEnd.size()};
      if (data.size() >= kMaxHead)
        co_return std::tuple{error_code(asio::error::not_found), std::size_t{0}};
      searched = data.size() >= kEnd.size() - 1 ? data.size() - (kEnd.size() - 1) : 0;
      const std::size_t before = data.size();
      data.resize(std::min(kMaxHead, before + 4096));
      auto [ec, got] = co_await socket.async_read_some(
          asio::buffer(data.data() + before, data.size() - before), kTuple);
      data.resize(before + got);
      if (ec) co_return std::tuple{ec, std::size_t{0}};
    }
  }

  // Ends the connection from this side and lets the client read everything
  // before the socket goes.
  static asio::awaitable<void> linger(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 1024> sink{};
    for (;;) {
      auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
    }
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
    bool raw = false;
    {
      std::lock_guard lock(self->mu_);
      ++self->accepted_;
      ++self->open_;
      raw = self->raw_;
    }
    if (raw) {
      co_await raw_watch(self, w);
      co_return;
    }
    self->watches_.push_back(w);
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

  // A watch whose frames the test reads and writes itself: every byte that
  // arrives after the handshake is kept as it came, until the peer's end.
  static asio::awaitable<void> raw_watch(std::shared_ptr<Impl> self, std::shared_ptr<Watch> w) {
    self->raw_watches_.push_back(w);
    std::array<char, 4096> chunk{};
    for (;;) {
      auto [ec, n] = co_await w->ws.next_layer().async_read_some(asio::buffer(chunk), kTuple);
      if (ec) break;
      std::lock_guard lock(self->mu_);
      self->raw_bytes_.append(chunk.data(), n);
    }
    self->raw_watches_.remove(w);
    std::lock_guard lock(self->mu_);
    --self->open_;
    ++self->raw_ended_;
  }

  void on_request(const std::shared_ptr<Watch>& w, const std::string& text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    std::string record = "invalid " + text;
    std::string command;
    std::string op;
    if (value.is_object() && value.size() == 2 && value.contains("op") && value["op"].is_string() &&
        value.contains("commandIds") && value["commandIds"].is_array() &&
        value["commandIds"].size() == 1 && value["commandIds"][0].is_string()) {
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
      queue(w, Outgoing{state.dump()});
    }
  }

  void queue(const std::shared_ptr<Watch>& w, Outgoing out) {
    if (w->closing) return;
    w->outbox.push_back(std::move(out));
    if (!w->writing) {
      w->writing = true;
      asio::co_spawn(io_, drain(w), asio::detached);
    }
  }

  static asio::awaitable<void> drain(std::shared_ptr<Watch> w) {
    while (!w->outbox.empty() && !w->closing) {
      Outgoing out = std::move(w->outbox.front());
      w->outbox.pop_front();
      if (out.framed) {
        // One write call: the whole burst goes to the socket at once.
        auto [ec, n] = co_await asio::async_write(w->ws.next_layer(), asio::buffer(out.bytes),
                                                  whole_rest, kTuple);
        if (ec) break;
        continue;
      }
      w->ws.text(true);
      auto [ec, n] = co_await w->ws.async_write(asio::buffer(out.bytes), kTuple);
      if (ec) break;
    }
    w->writing = false;
  }

  static asio::awaitable<void> drain_raw(std::shared_ptr<Watch> w) {
    while (!w->outbox.empty()) {
      std::string bytes = std::move(w->outbox.front().bytes);
      w->outbox.pop_front();
      auto [ec, n] = co_await asio::async_write(w->ws.next_layer(), asio::buffer(bytes), kTuple);
      if (ec) break;
    }
    w->writing = false;
  }

  static asio::awaitable<void> close_watch(std::shared_ptr<Watch> w) {
    auto [ec] = co_await w->ws.async_close(websocket::close_code::normal, kTuple);
    (void)ec;
  }

  // ---- Files ----
  static bool is_file_endpoint(beast::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    return path == "/download" || path == "/invoke" || path == "/upload" ||
           path == "/upload/commit";
  }

  static std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '+') {
        out.push_back(' ');
      } else if (c == '%' && i + 2 < text.size()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec == std::errc() && end == text.data() + i + 3) {
          out.push_back(static_cast<char>(value));
          i += 2;
        } else {
          out.push_back(c);
        }
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  // The query's pairs, decoded, in order; a repeated name keeps its first.
  static std::map<std::string, std::string> query_of(std::string_view target) {
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos)
        out.emplace(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return out;
  }

  struct Answer {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Instead of `body`: bytes [first, first + length) of a generated file.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> generated;
    std::uint64_t size() const { return generated ? generated->second : body.size(); }
  };

  static Answer json_answer(unsigned status, const nlohmann::json& value) {
    Answer a;
    a.status = status;
    a.headers.emplace_back("content-type", "application/json");
    a.body = value.dump();
    return a;
  }

  // The answer to one recorded file request (on the fake's thread).
  Answer answer_file(const FileRequest& r) {
    std::lock_guard lock(mu_);
    auto header = [&](std::string_view name) -> const std::string* {
      for (const auto& [n, v] : r.headers) {
        if (beast::iequals(n, name)) return &v;
      }
      return nullptr;
    };
    if (token_) {
      const std::string* auth = header("x-auth");
      if (auth == nullptr || *auth != *token_) return json_answer(401, {{"error", "unauthorized"}});
    }
    const std::string_view target = r.target;
    const auto path = target.substr(0, target.find('?'));
    auto query = query_of(target);
    if (path == "/download" && r.method == "GET" && query["type"] == "file") {
      if (auto g = generated_.find(query["path"]); g != generated_.end())
        return generated_range(header("range"), g->second);
    }
    if (path == "/invoke" && r.method == "POST") {
      nlohmann::json call = nlohmann::json::parse(r.body, nullptr, false);
      if (call.is_object() && call.contains("args") && call["args"].is_object() &&
          call["args"].contains("path") && call["args"]["path"].is_string()) {
        auto g = generated_.find(call["args"]["path"].get<std::string>());
        if (g != generated_.end() && call.value("action", "") == "fs_get_info")
          return json_answer(200, {{"error", nullptr}, {"type", "file"}, {"size", g->second}});
      }
    }
    if (path == "/download" && r.method == "GET") {
      auto it = files_.find(query["path"]);
      if (query["type"] != "file" || it == files_.end() || !it->second)
        return json_answer(404, {{"error", "not found"}});
      const std::string& content = *it->second;
      Answer a;
      a.headers.emplace_back("content-type", "application/octet-stream");
      const std::string* range = header("range");
      if (range == nullptr) {
        a.body = content;
        return a;
      }
      const auto span = byte_range(*range, content.size());
      if (!span) return json_answer(416, {{"error", "bad range"}});
      const auto [first, last] = *span;
      a.status = 206;
      a.headers.emplace_back("content-range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(content.size()));
      a.body = content.substr(first, last - first + 1);
      return a;
    }
    if (path == "/invoke" && r.method == "POST") {
      nlohmann::json call = nlohmann::json::parse(r.body, nullptr, false);
      if (!call.is_object() || call.value("action", "") != "fs_get_info" ||
          !call.contains("args") || !call["args"].is_object() || !call["args"].contains("path") ||
          !call["args"]["path"].is_string())
        return json_answer(400, {{"error", "bad invoke"}});
      auto it = files_.find(call["args"]["path"].get<std::string>());
      if (it == files_.end()) return json_answer(404, {{"error", "not found"}});
      if (!it->second) return json_answer(200, {{"error", nullptr}, {"type", "dir"}, {"size", 0}});
      return json_answer(200, {{"error", nullptr}, {"type", "file"}, {"size", it->second->size()}});
    }
    if (path == "/upload" && r.method == "POST") {
      if (query["type"] != "file" || query["offset"] != "0" || query["uploadId"].empty() ||
          query["path"].empty())
        return json_answer(400, {{"error", "bad upload"}});
      uploads_[query["uploadId"]] = {query["path"], r.body};
      return json_answer(200, {{"error", nullptr},
                               {"path", query["path"]},
                               {"offset", r.body.size()},
                               {"committed", false}});
    }
    if (path == "/upload/commit" && r.method == "POST") {
      auto it = uploads_.find(query["uploadId"]);
      if (it == uploads_.end() || it->second.first != query["path"] ||
          std::to_string(it->second.second.size()) != query["totalSize"])
        return json_answer(400, {{"error", "unknown upload"}});
      const std::size_t written = it->second.second.size();
      files_[it->second.first] = std::move(it->second.second);
      uploads_.erase(it);
      return json_answer(200, {{"error", nullptr},
                               {"path", query["path"]},
                               {"bytes_written", written},
                               {"committed", true}});
    }
    return json_answer(404, {{"error", "not found"}});
  }

  // The first and last byte of a "bytes=FIRST-LAST" range within a file of
  // `size` bytes; nothing for any other form.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view spec,
                                                                           std::uint64_t size) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const auto dash = spec.find('-');
    if (!spec.starts_with("bytes=") || dash == std::string_view::npos ||
        std::from_chars(spec.data() + 6, spec.data() + dash, first).ec != std::errc() ||
        std::from_chars(spec.data() + dash + 1, spec.data() + spec.size(), last).ec !=
            std::errc() ||
        first > last || last >= size)
      return std::nullopt;
    return std::pair{first, last};
  }

  // A generated file's answer: the whole file, or one byte range of it.
  static Answer generated_range(const std::string* range, std::uint64_t size) {
    Answer a;
    a.headers.emplace_back("content-type", "application/octet-stream");
    if (range == nullptr) {
      a.generated.emplace(0, size);
      return a;
    }
    const auto span = byte_range(*range, size);
    if (!span) return json_answer(416, {{"error", "bad range"}});
    const auto [first, last] = *span;
    a.status = 206;
    a.headers.emplace_back("content-range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" + std::to_string(size));
    a.generated.emplace(first, last - first + 1);
    return a;
  }

  static std::string wire_head(const Answer& a, bool keep) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(a.status))) +
                      "\r\n";
    for (const auto& [n, v] : a.headers) out += n + ": " + v + "\r\n";
    out += "content-length: " + std::to_string(a.size()) + "\r\n";
    if (!keep) out += "connection: close\r\n";
    out += "\r\n";
    return out;
  }

  // One file request: its body (bounded), its record, its answer. Takes
  // the request's bytes from the front of `data`; true when the connection
  // carries on to the next request.
  static asio::awaitable<bool> serve_file(std::shared_ptr<Impl> self, tcp::socket& socket,
                                          std::string& data, std::string& wire,
                                          std::size_t head_size,
                                          http::request<http::empty_body> request, bool keep) {
    constexpr std::uint64_t kBodyLimit = 80ull << 20;
    FileRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request)
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::uint64_t length = 0;
    if (auto it = request.find(http::field::content_length); it != request.end()) {
      const auto v = it->value();
      if (std::from_chars(v.data(), v.data() + v.size(), length).ec != std::errc() ||
          length > kBodyLimit)
        co_return false;
    }
    std::optional<std::string> early;
    {
      std::lock_guard lock(self->mu_);
      if (!self->early_.empty()) {
        early = std::move(self->early_.front());
        self->early_.pop_front();
        if (self->recording_) self->file_requests_.push_back(record);
      }
    }
    if (early) {
      // Answered from the head alone; the body is left unread, and the
      // connection waits (reading nothing) for release_answers.
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(*early), kTuple);
      if (wec) co_return false;
      co_await self->hold();
      co_return false;
    }
    const std::size_t have = std::min<std::size_t>(data.size() - head_size, length);
    record.body = data.substr(head_size, have);
    data.erase(0, head_size + have);
    if (record.body.size() < length) {
      record.body.resize(length);
      auto [ec, got] = co_await asio::async_read(
          socket, asio::buffer(record.body.data() + have, length - have), kTuple);
      if (ec) co_return false;
    }
    std::optional<std::string> scripted;
    std::optional<std::size_t> hold;
    {
      std::lock_guard lock(self->mu_);
      if (self->recording_) self->file_requests_.push_back(record);
      if (!self->scripted_.empty()) {
        scripted = std::move(self->scripted_.front());
        self->scripted_.pop_front();
      }
      hold = self->hold_;
    }
    // A scripted answer is the connection's last; so is one held half-sent.
    if (scripted || hold) keep = false;
    // A large answer's block is not kept for the connection's life.
    if (wire.capacity() > (1u << 20)) std::string().swap(wire);
    wire.clear();
    std::size_t split = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> generated;
    if (scripted) {
      wire = std::move(*scripted);
      split = wire.size();
    } else {
      Answer a = self->answer_file(record);
      wire += wire_head(a, keep);
      if (a.generated && a.generated->second <= 256 * 1024) {
        // A range read's bytes leave in the same write as the head.
        const std::size_t at = wire.size();
        wire.resize(at + a.generated->second);
        ExecdFake::generated_bytes(a.generated->first,
                                   std::span<char>(wire.data() + at, a.generated->second));
        split = hold ? std::min(at + *hold, wire.size()) : wire.size();
      } else if (a.generated) {
        generated = a.generated;
        split = wire.size();
      } else {
        split = wire.size() + (hold ? std::min(*hold, a.body.size()) : a.body.size());
        wire += a.body;
      }
    }
    const std::size_t sent = send_now(socket, std::string_view(wire.data(), split));
    if (sent < split) {
      auto [wec, written] = co_await asio::async_write(
          socket, asio::buffer(wire.data() + sent, split - sent), whole_rest, kTuple);
      if (wec) co_return false;
    }
    if (generated) {
      const bool written = co_await write_generated(socket, generated->first, generated->second);
      if (!written) co_return false;
      co_return keep;
    }
    if (!scripted && hold) {
      co_await self->hold();
      if (self->stopping_) co_return false;
    }
    if (split < wire.size()) {
      auto [rec, rest] = co_await asio::async_write(
          socket, asio::buffer(wire.data() + split, wire.size() - split), kTuple);
      if (rec) co_return false;
    }
    co_return keep;
  }

  // As much of `bytes` as the socket takes now, with one non-blocking send:
  // an answer that fits leaves without an asynchronous write whose
  // completion would take another turn of the event loop.
  static std::size_t send_now(tcp::socket& socket, std::string_view bytes) {
    error_code ec;
    const std::size_t sent = socket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
    return ec ? 0 : sent;
  }

  // Waits (counted as held) for release_answers or the daemon's end.
  asio::awaitable<void> hold() {
    if (stopping_) co_return;
    auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    held_.push_back(timer);
    {
      std::lock_guard lock(mu_);
      ++held_count_;
    }
    auto [tec] = co_await timer->async_wait(kTuple);
    (void)tec;
    held_.remove(timer);
    std::lock_guard lock(mu_);
    --held_count_;
  }

  // Bytes [first, first + length) of a generated file, in pieces.
  static asio::awaitable<bool> write_generated(tcp::socket& socket, std::uint64_t first,
                                               std::uint64_t length) {
    std::string piece;
    while (length > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(length, 256 * 1024);
      piece.resize(static_cast<std::size_t>(n));
      ExecdFake::generated_bytes(first, std::span<char>(piece.data(), piece.size()));
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(piece), kTuple);
      if (ec) co_return false;
      first += n;
      length -= n;
    }
    co_return true;
  }

 public:
  std::vector<FileRequest> file_requests() const {
    std::lock_guard lock(mu_);
    return file_requests_;
  }
  void record_file_requests(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }
  void clear_file_requests() {
    std::lock_guard lock(mu_);
    file_requests_.clear();
  }
  void put_file(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    generated_.erase(path);
    files_[path] = std::move(content);
  }
  void put_directory(const std::string& path) {
    std::lock_guard lock(mu_);
    files_[path] = std::nullopt;
  }
  void put_generated_file(const std::string& path, std::uint64_t size) {
    std::lock_guard lock(mu_);
    files_.erase(path);
    generated_[path] = size;
  }
  std::optional<std::string> file(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  void expect_token(std::optional<std::string> token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  void script_answer(std::string raw) {
    std::lock_guard lock(mu_);
    scripted_.push_back(std::move(raw));
  }
  void answer_early(std::string raw) {
    std::lock_guard lock(mu_);
    early_.push_back(std::move(raw));
  }
  void hold_answers(std::size_t bytes) {
    std::lock_guard lock(mu_);
    hold_ = bytes;
  }
  void release_answers() {
    {
      std::lock_guard lock(mu_);
      hold_.reset();
    }
    on_thread([&] {
      for (auto& t : held_) t->cancel();
    });
  }
  std::size_t held_answers() const {
    std::lock_guard lock(mu_);
    return held_count_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  std::optional<std::uint16_t> fallback_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::promise<void> finished_;
  // Touched only on the fake's thread.
  std::list<std::shared_ptr<Watch>> watches_;
  std::list<std::shared_ptr<Watch>> raw_watches_;
  std::vector<tcp::socket> stuck_sockets_;
  // Read by the test's thread.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::size_t pings_ = 0;
  bool stuck_ = false;
  std::optional<std::string> answer_;
  bool raw_ = false;
  std::string raw_bytes_;
  std::size_t raw_ended_ = 0;
  // Files: stored bytes, or nullopt for a directory.
  std::map<std::string, std::optional<std::string>> files_;
  std::map<std::string, std::pair<std::string, std::string>> uploads_;  // id: path, bytes
  std::map<std::string, std::uint64_t> generated_;                      // path: size
  std::vector<FileRequest> file_requests_;
  bool recording_ = true;
  std::optional<std::string> token_;
  std::deque<std::string> scripted_;
  std::deque<std::string> early_;
  std::optional<std::size_t> hold_;
  std::size_t held_count_ = 0;
  std::size_t connections_ = 0;
  // Touched only on the fake's thread.
  std::list<std::shared_ptr<asio::steady_timer>> held_;
  bool stopping_ = false;
};

ExecdFake::ExecdFake(std::optional<std::uint16_t> fallback_port, std::uint16_t port)
    : impl_(std::make_shared<Impl>(fallback_port, port)) {
  impl_->start();
}
ExecdFake::~ExecdFake() { impl_->stop(); }

std::uint16_t ExecdFake::port() const { return impl_->port(); }
boost::asio::io_context& ExecdFake::io() { return impl_->io(); }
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
void ExecdFake::send_at_once(const std::vector<std::string>& texts) {
  impl_->send_all_at_once(texts);
}
void ExecdFake::close_watches() { impl_->close_all(); }
void ExecdFake::set_raw_watches(bool raw) { impl_->set_raw(raw); }
std::string ExecdFake::raw_watch_bytes() const { return impl_->raw_bytes(); }
std::size_t ExecdFake::raw_watches_ended() const { return impl_->raw_ended(); }
void ExecdFake::send_raw(std::string bytes) { impl_->send_raw(bytes); }
void ExecdFake::set_stuck(bool stuck) { impl_->set_stuck(stuck); }
void ExecdFake::answer_subscribe(std::optional<std::string> status) {
  impl_->answer_subscribe(std::move(status));
}
std::vector<ExecdFake::FileRequest> ExecdFake::file_requests() const {
  return impl_->file_requests();
}
void ExecdFake::clear_file_requests() { impl_->clear_file_requests(); }
void ExecdFake::record_file_requests(bool on) { impl_->record_file_requests(on); }
void ExecdFake::put_file(const std::string& path, std::string content) {
  impl_->put_file(path, std::move(content));
}
void ExecdFake::put_directory(const std::string& path) { impl_->put_directory(path); }
void ExecdFake::put_generated_file(const std::string& path, std::uint64_t size) {
  impl_->put_generated_file(path, size);
}

void ExecdFake::generated_bytes(std::uint64_t offset, std::span<char> out) {
  // Eight bytes per block of a 64-bit mix of the block's index: no two
  // chunks of a file alike, so a misplaced or repeated chunk shows. Byte b
  // of a block is bits 8b..8b+7 of its mix (the little-endian layout of
  // the mix), so whole blocks are stored eight bytes at a time.
  const auto mix = [](std::uint64_t block) {
    std::uint64_t z = block + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const auto partial = [&](std::uint64_t at, std::size_t& i, std::size_t end) {
    const std::uint64_t z = mix(at / 8);
    for (std::uint64_t b = at % 8; b < 8 && i < end; ++b, ++i)
      out[i] = static_cast<char>((z >> (8 * b)) & 0xff);
  };
  std::size_t i = 0;
  if (offset % 8 != 0 && !out.empty()) partial(offset, i, out.size());
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t z = mix((offset + i) / 8);
      std::memcpy(out.data() + i, &z, 8);
    }
  }
  while (i < out.size()) partial(offset + i, i, out.size());
}
std::optional<std::string> ExecdFake::file(const std::string& path) const {
  return impl_->file(path);
}
void ExecdFake::expect_token(std::optional<std::string> token) {
  impl_->expect_token(std::move(token));
}
void ExecdFake::script_answer(std::string raw) { impl_->script_answer(std::move(raw)); }
void ExecdFake::hold_answers(std::size_t bytes) { impl_->hold_answers(bytes); }
void ExecdFake::answer_early(std::string raw) { impl_->answer_early(std::move(raw)); }
void ExecdFake::release_answers() { impl_->release_answers(); }
std::size_t ExecdFake::held_answers() const { return impl_->held_answers(); }
std::size_t ExecdFake::connections() const { return impl_->connections(); }

}  // namespace qor::testing
