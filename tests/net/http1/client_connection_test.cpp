// The client connection over a real loopback TCP stream: a peer that reads
// the request and answers with scripted bytes (whole, cut short, oversized,
// a 101 with bytes after its head), and the bytes the request side puts on
// the wire for each body framing.

#include "net/http1/client_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async/tokens.hpp"
#include "net/stream/socket.hpp"

namespace qor::net::http1 {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Kind = ConnectionFailure::Kind;
using qor::async::kTuple;

// A connected pair of loopback sockets: the connection's end as a byte
// stream, and the peer's raw socket.
struct ConnectedPair {
  // A ClientConnection is built on a reference to this stream, so the pair has to outlive the
  // connection.
  std::unique_ptr<stream::ByteStream> client;
  tcp::socket peer;
};

// Port 0 lets the system pick a free port, which the client then reads back from the acceptor. The
// connect can finish before accept is called because the listening socket queues the connection,
// so one coroutine can do both in turn.
asio::awaitable<ConnectedPair> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto peer = co_await acceptor.async_accept(asio::use_awaitable);
  ConnectedPair pair{stream::tcp_stream(std::move(client)), std::move(peer)};
  co_return pair;
}

// Everything the peer receives until the client's end of stream.
asio::awaitable<std::string> read_to_end(tcp::socket& peer) {
  std::string got;
  char buffer[4096];
  for (;;) {
    // kTuple hands the error back as a value, so the end of the stream doesn't throw. Whatever was
    // read is appended before the error is looked at, and any error ends the collection.
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), kTuple);
    got.append(buffer, n);
    if (ec) co_return got;
  }
}

// Runs one coroutine on its own io_context and returns its result. run_for returns as soon as the
// work is done, so 30 seconds is only an upper bound, and get() rethrows an exception that left
// the coroutine. `make` stays alive as a parameter until then, which a coroutine lambda needs
// because its captures live in the closure and not in the coroutine frame.
template <class F>
auto run(F make) {
  asio::io_context io;
  auto done = asio::co_spawn(io, make(), asio::use_future);
  io.run_for(std::chrono::seconds(30));
  return done.get();
}

// One scripted answer and what the connection should make of it. The defaults describe a peer that
// closes after an answer to a request other than HEAD, with no failure and no reuse, so a case
// names just what differs.
struct AnswerCase {
  const char* name;
  std::string answer;  // what the peer sends before it closes (or not)
  bool close_after = true;
  bool head_request = false;
  // Expected.
  std::optional<Kind> head_failure;
  unsigned status = 0;
  std::string body;
  std::optional<Kind> body_failure;
  // Compared only when one of the two failures is expected.
  boost::system::error_code code;  // of a framing or end failure
  std::string buffered;            // past a 101 head
  bool reusable = false;
};

// What the connection reported, in the shape of the expected half of AnswerCase; fields past the
// point where the exchange stopped keep their defaults.
struct AnswerOutcome {
  std::optional<ConnectionFailure> head_failure;
  unsigned status = 0;
  std::string body;
  std::optional<ConnectionFailure> body_failure;
  std::string buffered;
  bool reusable = false;
  std::string request;
};

// Plays one case from both ends in a single coroutine: send the request, let the peer write its
// whole answer, then read it back. The case is taken by reference and must outlive the coroutine,
// which holds because the caller blocks in run().
asio::awaitable<AnswerOutcome> exchange(const AnswerCase& c) {
  auto pair = co_await connected_pair();
  AnswerOutcome out;
  ClientConnection conn(*pair.client);
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // begin() comes before the head is sent and sets the framing of the request body and whether the
  // answer belongs to a HEAD request, whose Content-Length isn't followed by a body. The empty
  // framing means no request body, so the request is done right after its head.
  conn.begin(BodyFraming{}, c.head_request);
  auto sent = co_await conn.send_head(head);
  EXPECT_TRUE(sent.has_value());
  EXPECT_TRUE(conn.request_done());
  // Nobody reads while this write is pending, so the answer has to fit in the socket buffers; the
  // largest here is about 9 KB.
  co_await asio::async_write(pair.peer, asio::buffer(c.answer), asio::use_awaitable);
  // Ends only the peer's sending side: the client still receives all the bytes written above and
  // then sees the end of the stream.
  if (c.close_after) pair.peer.shutdown(tcp::socket::shutdown_send);
  auto got_head = co_await conn.read_head();
  if (!got_head) {
    out.head_failure = got_head.error();
    co_return out;
  }
  out.status = conn.reader().status();
  // After a 101 the bytes behind the head belong to another protocol, so they are taken raw from
  // the connection's buffer and not read as a body.
  if (out.status == 101) {
    out.buffered = conn.take_buffered();
    co_return out;
  }
  char buffer[7];  // small: bodies cross several reads
  for (;;) {
    auto n = co_await conn.read_body(buffer);
    if (!n) {
      out.body_failure = n.error();
      break;
    }
    // Zero bytes marks a complete body; a body cut short arrives as an error instead, after the
    // bytes that did come.
    if (*n == 0) break;
    out.body.append(buffer, *n);
  }
  out.reusable = conn.reusable();
  co_return out;
}

// Pins down how an answer's end is found and when the connection may be used again. Cases that
// stay open show that the framing alone ends the body. In the cut chunk, "a" announces 10 bytes
// and 5 arrive: those 5 are still delivered before the failure. A body that runs to the end of the
// stream succeeds but leaves nothing to reuse, and surplus bytes after a complete answer also rule
// out reuse.
TEST(ClientConnection, ReadsAnswersWholeCutShortOversizedAndUpgraded) {
  // Well formed apart from its size, so the 9000-byte field alone is what trips the header limit.
  const std::string big_head =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  const std::vector<AnswerCase> cases = {
      {.name = "length, kept open",
       .answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
       .close_after = false,
       .status = 200,
       .body = "hello world",
       .reusable = true},
      {.name = "chunked with an interim head first",
       .answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       .close_after = false,
       .status = 200,
       .body = "hello world",
       .reusable = true},
      {.name = "chunked cut mid-chunk",
       .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello",
       .status = 200,
       .body = "hello",
       .body_failure = Kind::Ended,
       .code = bhttp::error::partial_message},
      {.name = "length cut short",
       .answer = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello",
       .status = 200,
       .body = "hello",
       .body_failure = Kind::Ended,
       .code = bhttp::error::partial_message},
      {.name = "body until the end of the stream",
       .answer = "HTTP/1.1 200 OK\r\n\r\nuntil the end",
       .status = 200,
       .body = "until the end"},
      {.name = "head cut short",
       .answer = "HTTP/1.1 200 OK\r\nContent-Le",
       .head_failure = Kind::Ended,
       .code = bhttp::error::partial_message},
      {.name = "nothing before the end",
       .answer = "",
       .head_failure = Kind::Ended,
       .code = bhttp::error::end_of_stream},
      {.name = "oversized head",
       .answer = big_head,
       .head_failure = Kind::Framing,
       .code = bhttp::error::header_limit},
      {.name = "malformed status line",
       .answer = "HTTP/1.1 2x0 OK\r\n\r\n",
       .head_failure = Kind::Framing,
       .code = bhttp::error::bad_status},
      {.name = "101 with bytes after the head",
       .answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: "
                 "upgrade\r\n\r\n\x81\x05hello",
       .close_after = false,
       .status = 101,
       .buffered = "\x81\x05hello"},
      {.name = "answer to HEAD with a length",
       .answer = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n",
       .close_after = false,
       .head_request = true,
       .status = 200,
       .reusable = true},
      {.name = "bytes past the answer",
       .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n",
       .close_after = false,
       .status = 200,
       .body = "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run([&] { return exchange(c); });
    // ASSERT, because the lines below dereference both optionals; a mismatch ends the whole test,
    // not just this case.
    ASSERT_EQ(out.head_failure.has_value(), c.head_failure.has_value());
    if (c.head_failure) {
      EXPECT_EQ(out.head_failure->kind, *c.head_failure);
      EXPECT_EQ(out.head_failure->code, c.code);
      // The exchange stopped at the head, so there is no status or body to compare.
      continue;
    }
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.buffered, c.buffered);
    ASSERT_EQ(out.body_failure.has_value(), c.body_failure.has_value());
    if (c.body_failure) {
      EXPECT_EQ(out.body_failure->kind, *c.body_failure);
      EXPECT_EQ(out.body_failure->code, c.code);
    }
    EXPECT_EQ(out.reusable, c.reusable);
  }
}

// One request body, the way it is handed over, and the exact bytes expected on the wire.
struct SendCase {
  const char* name;
  BodyFraming framing;
  std::string first;                                 // with the head
  std::vector<std::string> writes;                   // write_body, one after the other
  bool in_place = false;                             // the writes framed where they lie
  std::string wire;                                  // what the peer reads after the head
  std::optional<boost::system::error_code> failure;  // of a write or the finish
};

// Checks the bytes behind the request head for each framing. Chunk sizes are hexadecimal: 26 bytes
// go out as "1a" and 16 as "10". The empty write must leave no trace, since a chunk of size zero
// would end the body early. An overrun is refused before any of "abcd" is sent, while a short body
// is noticed only at the finish, when "ab" is already out.
TEST(ClientConnection, FramesRequestBodies) {
  const std::vector<SendCase> cases = {
      {.name = "length, first bytes with the head",
       .framing = {.length = 10},
       .first = "hello",
       .writes = {"world"},
       .wire = "helloworld"},
      {.name = "chunked",
       .framing = {.chunked = true},
       .first = "hi",
       .writes = {"", std::string(26, 'z')},
       .wire = "2\r\nhi\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"},
      {.name = "chunked, framed in place",
       .framing = {.chunked = true},
       .writes = {"abc", "defghijklmnopqrs"},
       .in_place = true,
       .wire = "3\r\nabc\r\n10\r\ndefghijklmnopqrs\r\n0\r\n\r\n"},
      {.name = "length overrun",
       .framing = {.length = 3},
       .writes = {"abcd"},
       .failure = bhttp::error::body_limit},
      {.name = "length short at the finish",
       .framing = {.length = 3},
       .writes = {"ab"},
       .wire = "ab",
       .failure = bhttp::error::partial_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      std::string wire;
      std::optional<boost::system::error_code> failure;
    };
    auto out = run([&]() -> asio::awaitable<Outcome> {
      auto pair = co_await connected_pair();
      Outcome got;
      {
        // Scoped so that the connection is gone before the peer's side is read, and before the
        // stream it refers to.
        ClientConnection conn(*pair.client);
        const std::string head = "POST / HTTP/1.1\r\nHost: a\r\n\r\n";
        conn.begin(c.framing, false);
        auto sent = co_await conn.send_head(head, c.first);
        EXPECT_TRUE(sent.has_value());
        for (const auto& w : c.writes) {
          ClientConnection::Result<void> written;
          if (c.in_place) {
            // The payload sits between two margins into which the chunk's size line and its
            // closing line break are written, so no copy is needed. The dots are filler: if one
            // reached the wire, the comparison below would fail. The string has to stay alive
            // until the write completes.
            std::string room(kChunkRoomFront, '.');
            room += w;
            room.append(kChunkRoomBack, '.');
            written = co_await conn.write_body_in_place(room.data() + kChunkRoomFront, w.size());
          } else {
            written = co_await conn.write_body(w);
          }
          if (!written) {
            got.failure = written.error().code;
            break;
          }
        }
        // Finishing is tried only after clean writes, so the recorded failure is the first one.
        if (!got.failure) {
          auto finished = co_await conn.finish_body();
          if (!finished) got.failure = finished.error().code;
        }
        // Needed on failure too: read_to_end returns only once the client's side has ended.
        co_await pair.client->shutdown_write();
      }
      got.wire = co_await read_to_end(pair.peer);
      co_return got;
    });
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\n\r\n";
    // Checked first because substr below relies on the head being there in full.
    ASSERT_TRUE(out.wire.starts_with(head));
    EXPECT_EQ(out.wire.substr(head.size()), c.wire);
    EXPECT_EQ(out.failure, c.failure);
  }
}

// Covers how the framing is derived from the head's fields. Chunked counts only as the last
// transfer coding: "gzip, chunked" wins over Content-Length, whereas "chunked, gzip" falls back to
// the length of 5. A length that is empty or has trailing characters, like "1x", is an error and
// isn't read as 1 or as absent.
TEST(ClientConnection, BodyFramingOfARequestHead) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool chunked;
    std::optional<std::uint64_t> length;
    bool error;
  };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt, false},
      {{{"Content-Length", "12"}}, false, 12, false},
      {{{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "5"}},
       true,
       std::nullopt,
       false},
      {{{"Transfer-Encoding", "chunked, gzip"}, {"Content-Length", "5"}}, false, 5, false},
      {{{"Content-Length", "1x"}}, false, std::nullopt, true},
      {{{"Content-Length", ""}}, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    boost::beast::http::request_header<> head;
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    auto framing = body_framing(head);
    ASSERT_EQ(!framing.has_value(), c.error);
    if (c.error) {
      EXPECT_EQ(framing.error(), bhttp::error::bad_content_length);
      continue;
    }
    EXPECT_EQ(framing->chunked, c.chunked);
    // Compares optionals, so a missing length is told apart from a length of zero.
    EXPECT_EQ(framing->length, c.length);
  }
}

}  // namespace
}  // namespace qor::net::http1
