#pragma once
// An exec daemon for tests: a plain HTTP/1.1 server on loopback, on a thread
// of its own, that plays the daemon inside one environment. Served now:
//
//   GET /commands/watch (WebSocket)  the command watch: takes
//       {"commandIds":["c"],"op":"subscribe"|"unsubscribe"} frames, records
//       them, and sends whatever state frames the test asks for to every
//       open watch. Pings are counted (and answered by the WebSocket layer);
//       raw watches leave every frame to the test (set_raw_watches).
//
//   GET  /download?path=P&type=file     the file at P: 200 with its bytes, or
//       with "range: bytes=a-b" 206 with "content-range: bytes a-b/total";
//       404 when P holds no file
//   POST /invoke  {"action":"fs_get_info","args":{"path":P}}
//       {"error":null,"type":"file"|"dir","size":N}; 404 when P is unknown
//   POST /upload?path=P&type=file&uploadId=U&offset=0   the body is held
//       under U: {"error":null,"path":P,"offset":N,"committed":false}
//   POST /upload/commit?path=P&uploadId=U&totalSize=N   U's bytes become the
//       file P: {"error":null,"path":P,"bytes_written":N,"committed":true};
//       400 {"error":...} when U is unknown, for another path or size
//
// The file system is in memory (put_file, put_directory, file), beside
// generated files of any size (put_generated_file). A connection carries
// file requests one after the other while the client keeps it ("connection:
// close" ends it after the answer); a scripted or held answer ends it. Every file
// request is recorded whole (file_requests); when a token is expected, a
// request without exactly that "x-auth" gets 401. Tests can replace answers
// (script_answer) and hold an answer half-sent (hold_answers).
//
// Anything else is carried on, byte for byte, to the fallback port when one
// is given, else answered 404; further endpoints join `serve` in execd.cpp. The test drives it from
// its own thread:
//
//   qor::testing::ExecdFake execd;
//   ... an upstream watch connects to 127.0.0.1:execd.port() ...
//   execd.send_state("cmd-1", "RUNNING", 3);
//   EXPECT_EQ(execd.requests(), (std::vector<std::string>{"subscribe cmd-1"}));
//   execd.close_watches();   // a Close frame on every open watch

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qor::testing {

class ExecdFake {
 public:
  // `fallback_port`: a loopback port that gets the requests the daemon does
  // not serve itself.
  // `port`: the loopback port to bind, 0 for a free one.
  explicit ExecdFake(std::optional<std::uint16_t> fallback_port = std::nullopt,
                     std::uint16_t port = 0);
  ~ExecdFake();
  ExecdFake(const ExecdFake&) = delete;
  ExecdFake& operator=(const ExecdFake&) = delete;

  std::uint16_t port() const;
  // The event loop the daemon is served on (one thread of its own, running
  // until the daemon goes): a test peer may serve on it too (a relay in
  // front), so that the two hand over work without a thread switch.
  boost::asio::io_context& io();

  // Every watch request received, in order, as "{op} {command id}" (a frame
  // that does not read as a request is recorded as "invalid {text}").
  std::vector<std::string> requests() const;
  // Watch WebSockets accepted so far, and those open now.
  std::size_t watches_accepted() const;
  std::size_t watches_open() const;
  // Pings received on all watches.
  std::size_t pings() const;

  // One text frame to every open watch.
  void send(std::string text);
  // Text frames to every open watch, all of them in one write to its
  // socket: a burst as the peer's reader finds it, many frames at once.
  void send_at_once(const std::vector<std::string>& texts);
  // {"op":"state","commandId":...,"status":...,"stateVersion":...}
  void send_state(const std::string& command_id, const std::string& status,
                  std::uint64_t state_version);
  // A Close frame (normal closure) on every open watch.
  void close_watches();
  // While set, new watches are raw: after the handshake's answer the fake
  // reads no frames and answers none; it keeps every byte that arrives
  // (raw_watch_bytes, all raw watches together) and sends what send_raw is
  // given, as it is. A raw watch counts as ended at its peer's end of
  // stream or a read error.
  void set_raw_watches(bool raw);
  std::string raw_watch_bytes() const;
  std::size_t raw_watches_ended() const;
  void send_raw(std::string bytes);
  // While set, new connections are accepted and never answered.
  void set_stuck(bool stuck);
  // When set, every "subscribe" is answered at once with a state of that
  // status (state version 1).
  void answer_subscribe(std::optional<std::string> status);

  // ---- Files ----
  // One file request as the daemon read it: the request line's method and
  // target, every header in arrival order (names as sent), the body.
  struct FileRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<FileRequest> file_requests() const;
  void clear_file_requests();
  // Whether file requests are recorded (they are from the start). A long
  // run (a benchmark's millions of reads) turns it off: the record of every
  // request would grow without end.
  void record_file_requests(bool on);
  // The in-memory file system: a file's bytes, a directory (metadata only).
  void put_file(const std::string& path, std::string content);
  void put_directory(const std::string& path);
  // A file of `size` bytes (any size: nothing is stored) whose content is
  // generated_bytes; read and described like a stored file, never returned
  // by `file`.
  void put_generated_file(const std::string& path, std::uint64_t size);
  // The bytes of a generated file from `offset`, as many as `out` holds.
  static void generated_bytes(std::uint64_t offset, std::span<char> out);
  // The file at `path`, when one is stored (committed uploads included).
  std::optional<std::string> file(const std::string& path) const;
  // Requests without exactly this "x-auth" get 401; nullopt accepts any.
  void expect_token(std::optional<std::string> token);
  // The next file request, after it was read and recorded, gets these bytes
  // as its whole answer, then the connection closes. Queued: one each.
  void script_answer(std::string raw);
  // The next file request gets these bytes as its answer as soon as its
  // head was read: its body is left unread (recorded empty), and the
  // connection then reads nothing more until release_answers (or the
  // daemon's end). Queued: one each.
  void answer_early(std::string raw);
  // While set, a file answer stops after its head and `bytes` body bytes
  // and waits for release_answers (or the daemon's end).
  void hold_answers(std::size_t bytes);
  void release_answers();
  // File answers that are being held now.
  std::size_t held_answers() const;
  // TCP connections accepted so far (watches and file requests alike).
  std::size_t connections() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::testing
