// The HTTP/1.1 codec shared by the client roads: head serialisation, chunk
// framing, and the response reader on answers that arrive whole, byte by
// byte, cut short, oversized or malformed.

#include "net/http1/codec.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::net::http1 {
namespace {

namespace bhttp = boost::beast::http;
using Error = boost::system::error_code;

struct Read {
  bool head = false;
  unsigned status = 0;
  std::string body;
  std::optional<Error> error;
  bool done = false;
  bool keep_alive = false;
  std::string rest;  // bytes left after the message
};

// Offers `bytes` to a reader `step` bytes at a time (as they would arrive),
// reads the body through a 5-byte buffer, and ends the stream after the
// last byte.
Read read_all(std::string_view bytes, std::size_t step, bool head_request = false) {
  ResponseReader reader(head_request);
  std::string held;
  std::size_t pos = 0;
  Read out;
  auto more = [&] {
    if (pos >= bytes.size()) return false;
    const std::size_t n = std::min(step, bytes.size() - pos);
    held.append(bytes.substr(pos, n));
    pos += n;
    return true;
  };
  for (;;) {
    std::string_view in = held;
    if (!reader.head_done()) {
      auto got = reader.head(in);
      held.erase(0, held.size() - in.size());
      if (!got) {
        out.error = got.error();
        return out;
      }
      if (*got) {
        out.head = true;
        out.status = reader.status();
        if (out.status == 101) break;
      } else if (!more()) {
        break;
      }
      continue;
    }
    if (reader.done()) break;
    char buffer[5];
    auto got = reader.body(in, buffer);
    held.erase(0, held.size() - in.size());
    if (!got) {
      out.error = got.error();
      return out;
    }
    out.body.append(buffer, *got);
    if (*got == 0 && !reader.done() && !more()) break;
  }
  if (!reader.done() && reader.status() != 101) {
    auto ended = reader.end_of_stream();
    if (!ended) {
      out.error = ended.error();
      return out;
    }
  }
  out.done = reader.done();
  if (out.head) out.keep_alive = reader.keep_alive();
  held.append(bytes.substr(pos));
  out.rest = held;
  return out;
}

TEST(ResponseReader, AnswersReadTheSameWholeOrPieceByPiece) {
  std::string many_chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_body;
  for (int i = 0; i < 3000; ++i) {
    many_chunks += "1\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
    many_body.push_back(static_cast<char>('a' + i % 26));
  }
  many_chunks += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool head_request;
    unsigned status;
    std::string body;
    bool keep_alive;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, 200,
       "hello world", true, ""},
      {"sized, next answer behind it",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 204 No Content\r\n\r\n", false, 200,
       "hi", true, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"chunked with extensions and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n "
       "world\r\n0\r\nT: v\r\n\r\n",
       false, 200, "hello world", true, ""},
      {"three thousand one-byte chunks", many_chunks, false, 200, many_body, true, ""},
      {"interim heads skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       false, 204, "", true, ""},
      {"ended by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, 200, "until the end",
       false, ""},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200,
       "x", false, ""},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200, "", true, ""},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       false, 200, "", false, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      const Read r = read_all(c.bytes, step, c.head_request);
      ASSERT_FALSE(r.error) << r.error->message();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.keep_alive, c.keep_alive);
      EXPECT_EQ(r.rest, c.rest);
    }
  }
}

TEST(ResponseReader, SwitchingProtocolsEndsTheHeadAndLeavesTheStreamsBytes) {
  const std::string bytes =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nRAW";
  for (std::size_t step : {std::size_t{1}, bytes.size()}) {
    const Read r = read_all(bytes, step);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.status, 101u);
    EXPECT_EQ(r.rest, "RAW");
  }
}

TEST(ResponseReader, CutShortOversizedAndMalformedAnswersFail) {
  const std::string big_field = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 2000; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Error error;
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", bhttp::error::end_of_stream},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", bhttp::error::partial_message},
      {"sized body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello",
       bhttp::error::partial_message},
      {"chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       bhttp::error::partial_message},
      {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
       bhttp::error::partial_message},
      {"one oversized field", big_field, bhttp::error::header_limit},
      {"too many fields", many_fields, bhttp::error::header_limit},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n0\r\n\r\n",
       bhttp::error::bad_chunk},
      {"status line garbage", "HTTP/1.1 2x0 OK\r\n\r\n", bhttp::error::bad_status},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::max<std::size_t>(c.bytes.size(), 1)}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      const Read r = read_all(c.bytes, step);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(*r.error, c.error) << r.error->message();
    }
  }
}

// The one rule for a chunked body, on the fields alone and through the
// request framing the client roads read: the last coding of every
// Transfer-Encoding field taken in order as one list.
TEST(Codec, ChunkedFramingIsTheLastCodingOfTransferEncoding) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {{{"transfer-encoding", "chunked"}}, true},
      {{{"transfer-encoding", " Chunked\t"}}, true},
      {{{"transfer-encoding", "gzip, chunked"}}, true},
      {{{"transfer-encoding", "gzip,chunked "}}, true},
      {{{"transfer-encoding", "chunked, gzip"}}, false},
      {{{"transfer-encoding", "chunkedx"}}, false},
      {{{"transfer-encoding", "chunked;x=1"}}, false},
      {{{"transfer-encoding", ""}}, false},
      // Empty list elements count for nothing.
      {{{"transfer-encoding", "chunked, "}}, true},
      {{{"transfer-encoding", ", ,"}}, false},
      // Several fields make one list: the last field's last coding decides.
      {{{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}}, true},
      {{{"transfer-encoding", "chunked"}, {"transfer-encoding", "gzip"}}, false},
      {{{"transfer-encoding", "chunked"}, {"x-other", "1"}, {"transfer-encoding", "gzip"}}, false},
      {{{"transfer-encoding", "chunked"}, {"transfer-encoding", ""}}, true},
      {{{"content-length", "5"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    bhttp::request_header<> head;
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    const std::string shown = c.fields.empty() ? std::string() : c.fields.front().second;
    EXPECT_EQ(last_coding_chunked(head), c.chunked) << shown;
    auto framing = body_framing(head);
    ASSERT_TRUE(framing) << shown;
    EXPECT_EQ(framing->chunked, c.chunked) << shown;
  }
}

TEST(Codec, HeadsAndChunksAreWrittenAsTheyGoOnTheWire) {
  boost::beast::http::request_header<> request;
  request.method(bhttp::verb::post);
  request.target("/a?b=c");
  request.version(11);
  request.set("Host", "example");
  request.insert("X-Twice", "1");
  request.insert("X-Twice", "2");
  std::string wire = "kept:";
  append_request_head(request, wire);
  EXPECT_EQ(wire, "kept:POST /a?b=c HTTP/1.1\r\nHost: example\r\nX-Twice: 1\r\nX-Twice: 2\r\n\r\n");
  request.version(10);
  wire.clear();
  append_request_head(request, wire);
  EXPECT_TRUE(wire.starts_with("POST /a?b=c HTTP/1.0\r\n"));

  boost::beast::http::response_header<> response;
  response.result(404);
  response.set("Content-Length", "0");
  wire.clear();
  append_response_head(response, wire);
  EXPECT_EQ(wire, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // A length given apart goes last, as a field set on the head would.
  response.erase("Content-Length");
  response.set("Content-Type", "text/plain");
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{169}, UINT64_MAX}) {
    wire.clear();
    append_response_head(response, wire, length);
    EXPECT_EQ(wire, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(length) + "\r\n\r\n");
  }

  char line[kChunkLineMax];
  EXPECT_EQ(chunk_size_line(0x1a, line), "1a\r\n");
  EXPECT_EQ(chunk_size_line(SIZE_MAX, line), std::string(2 * sizeof(std::size_t), 'f') + "\r\n");
  wire.clear();
  append_chunk("hello", wire);
  append_chunk("", wire);  // nothing: an empty chunk would end the body
  wire.append(kLastChunk);
  EXPECT_EQ(wire, "5\r\nhello\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace qor::net::http1
