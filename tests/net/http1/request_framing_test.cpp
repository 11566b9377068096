// The request head scanner, parser and framing rules, and the chunked body
// decoder, on byte sequences a hostile client sends.

#include "net/http1/request_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::net::http1 {
namespace {

namespace bhttp = boost::beast::http;

// Byte strings are run through the request reading steps and the outcome is compared with an
// expected status, head or body. For heads, frame() chains scanner, parser and framing rules and
// stops at the first refusal, while expect_one_pass_agrees() holds the one-pass reader to the
// result of scanner and parser on the same bytes. For chunked bodies, decode() drives one decoder
// with chosen input and output sizes. Splitting the input differently must not change a result, so
// many tests repeat the same bytes in other pieces.
struct Framed {
  unsigned status = 0;  // 0: accepted
  RequestHead head;
  RequestFraming framing;
};

// Scans (byte by byte, as a slow client sends), parses and frames `bytes`.
Framed frame(const std::string& bytes) {
  // Status starts at 0, so reaching the end without a refusal means accepted. Head and framing are
  // worth reading only then.
  Framed out;
  HeadScanner scanner;
  std::size_t size = 0;
  // The scanner sees a growing prefix of the same bytes, not just the new byte, and is one object
  // throughout. A result of 0 asks for more, a positive one is the head's length, and an error
  // carries the status to answer.
  for (std::size_t end = 1; end <= bytes.size(); ++end) {
    auto found = scanner.scan(std::string_view(bytes).substr(0, end));
    if (!found) {
      out.status = found.error().status;
      return out;
    }
    if (*found > 0) {
      size = *found;
      break;
    }
  }
  if (size == 0) {
    // 1 is no HTTP status, so it cannot be confused with a refusal. Empty input ends here too, as
    // the loop never runs.
    out.status = 1;  // incomplete
    return out;
  }
  // Only the scanned head is handed on; body bytes after it stay out of the parser.
  auto parsed = parse_request_head(std::string_view(bytes).substr(0, size), out.head);
  if (!parsed) {
    out.status = parsed.error().status;
    return out;
  }
  // Framing comes last because it works on the parsed fields. It takes the head itself, and the
  // tests below find that head with its length or coding fields merged into one.
  auto framing = frame_request(out.head);
  if (!framing) {
    out.status = framing.error().status;
    return out;
  }
  out.framing = *framing;
  return out;
}

TEST(RequestHead, RefusalsAnswer400414Or431) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  // The path alone is 102,400 bytes, so the request line is what is too long and 414 is expected,
  // while oversized fields give 431.
  const std::string big_line =
      "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string big_field =
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(64 * 1024, 'b') + "\r\n\r\n";
  std::string many_fields = "GET / HTTP/1.1\r\nHost: a\r\n";
  // No single line is long here: the 4000 fields of 8 to 11 bytes add up to about 42 KB, so the
  // refusal has to come from the fields taken together.
  for (int i = 0; i < 4000; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  many_fields += "\r\n";
  const std::vector<Case> cases = {
      {"CL and TE",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"TE and CL",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"xchunked with CL",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"chunked, identity",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       400},
      {"chunked twice in two lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"gzip last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"empty TE", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"TE on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two CLs", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400},
      {"CL list differs", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", 400},
      // Repeated framing fields count wherever they stand in the head, not
      // only when one follows the other.
      {"two CLs apart",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nHost: a\r\nContent-Length: 6\r\n\r\n", 400},
      {"chunked twice apart",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"chunked then gzip apart",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: a\r\nTransfer-Encoding: "
       "gzip\r\n\r\n",
       400},
      {"two Hosts apart", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nHost: b\r\n\r\n", 400},
      {"CL +5", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", 400},
      {"CL -1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"CL 0x5", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n", 400},
      {"CL 20 digits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12345678901234567890\r\n\r\n",
       400},
      {"CL empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", 400},
      {"space before colon", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n", 400},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), 400},
      {"CTL in value",
       "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01"
       "b\r\n\r\n",
       400},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", 400},
      // Long values are checked eight bytes at a time: a bad byte in the
      // first word, in a later one and in the tail after the last whole word.
      {"DEL in a long value's first word",
       "GET / HTTP/1.1\r\nHost: a\r\nX: abc\x7f"
       "defghijklmnop\r\n\r\n",
       400},
      {"CTL in a long value's second word",
       "GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghij\x1f"
       "klmnop\r\n\r\n",
       400},
      {"NUL in a long value's tail",
       std::string("GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghijklmnopq\0r\r\n\r\n", 51), 400},
      {"CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400},
      {"bare LF ends", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"bare LF in fields", "GET / HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n", 400},
      {"bare CR ends", "GET / HTTP/1.1\rHost: a\r\r", 400},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
      {"absolute-form with user", "GET http://u@a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute-form other scheme", "GET ftp://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"asterisk not OPTIONS", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"100 KB request line", big_line, 414},
      {"64 KB header", big_field, 431},
      {"many small fields", many_fields, 431},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(frame(c.bytes).status, c.status) << c.name;
  }
}

TEST(RequestHead, AcceptedHeadsStateTheirFramingOnce) {
  {
    // Three statements of the same length, two in a list and one in a second field with another
    // case, collapse into a single field with the value 5. A differing value, as in "5, 6" above,
    // is refused instead.
    auto f =
        frame("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\ncontent-length: 5\r\n\r\n");
    ASSERT_EQ(f.status, 0U);
    EXPECT_EQ(f.framing.kind, RequestFraming::Kind::Length);
    EXPECT_EQ(f.framing.length, 5U);
    EXPECT_EQ(f.head.count(bhttp::field::content_length), 1U);
    EXPECT_EQ(f.head[bhttp::field::content_length], "5");
  }
  {
    // Codings spread over two fields are joined in their order and lower-cased. Chunked stands
    // last, which is what makes this acceptable where "chunked, gzip" is not.
    auto f = frame(
        "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: GZip\r\nTransfer-Encoding: "
        "Chunked\r\n\r\n");
    ASSERT_EQ(f.status, 0U);
    EXPECT_EQ(f.framing.kind, RequestFraming::Kind::Chunked);
    EXPECT_EQ(f.head.count(bhttp::field::transfer_encoding), 1U);
    EXPECT_EQ(f.head[bhttp::field::transfer_encoding], "gzip, chunked");
  }
  {
    // The absolute-form authority replaces Host; the target becomes origin-form.
    auto f = frame("GET http://b.example:8080?q=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    // The target had a query but no path, so a slash is put in front: ?q=1 becomes /?q=1. Host a
    // gives way to b.example:8080, and the count shows that it was replaced, not added to.
    ASSERT_EQ(f.status, 0U);
    EXPECT_EQ(f.head[bhttp::field::host], "b.example:8080");
    EXPECT_EQ(f.head.count(bhttp::field::host), 1U);
    EXPECT_EQ(f.head.target(), "/?q=1");
    // On HTTP/1.1 the absolute-form authority stands for a missing Host.
    auto g = frame("GET http://b.example/p HTTP/1.1\r\nX-A: 1\r\n\r\n");
    ASSERT_EQ(g.status, 0U);
    EXPECT_EQ(g.head[bhttp::field::host], "b.example");
    EXPECT_EQ(g.head.count(bhttp::field::host), 1U);
    EXPECT_EQ(g.head["x-a"], "1");
  }
  {
    // Without a body the head keeps every field as it came.
    auto f = frame("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer k\r\nAccept: */*\r\n\r\n");
    ASSERT_EQ(f.status, 0U);
    EXPECT_EQ(f.framing.kind, RequestFraming::Kind::None);
    // Three fields went in and three must come out, so nothing is added or dropped when there is
    // no body to frame.
    EXPECT_EQ(std::distance(f.head.begin(), f.head.end()), 3);
    EXPECT_EQ(f.head[bhttp::field::host], "a");
    EXPECT_EQ(f.head[bhttp::field::authorization], "Bearer k");
  }
  {
    // Empty lines before the request line are passed over; HTTP/1.0 needs no
    // Host; OPTIONS * and CONNECT's authority-form are kept.
    auto f = frame("\r\n\r\nOPTIONS * HTTP/1.0\r\n\r\n");
    ASSERT_EQ(f.status, 0U);
    EXPECT_EQ(f.head.target(), "*");
    auto c = frame("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
    ASSERT_EQ(c.status, 0U);
    EXPECT_EQ(c.framing.kind, RequestFraming::Kind::None);
  }
  {
    // Optional blanks around a value and obs-text in it are fine; an empty
    // Host is a valid (empty) authority.
    auto f = frame(
        "GET / HTTP/1.1\r\nHost:\r\nX-Text: \t caf\xc3\xa9 \t\r\n"
        "X-Long: abcdefgh\tijklmnop caf\xc3\xa9 qrstuvwx\r\n\r\n");
    // Blanks are trimmed only at the ends of a value: the tab inside x-long stays. That value is
    // longer than eight bytes, so its tab and its bytes above 0x7f also pass through the word-wise
    // check.
    ASSERT_EQ(f.status, 0U);
    EXPECT_EQ(f.head["x-text"], "caf\xc3\xa9");
    EXPECT_EQ(f.head["x-long"], "abcdefgh\tijklmnop caf\xc3\xa9 qrstuvwx");
  }
  // A head that has not ended yet is waited for.
  EXPECT_EQ(frame("GET / HTTP/1.1\r\nHost: a\r\n").status, 1U);
}

TEST(RequestHead, HostAuthoritiesAreCheckedByteByByte) {
  struct Case {
    std::string host;
    bool accepted;
  };
  // The table pairs near misses: a port of five digits passes and one of six does not, a percent
  // sign needs two hex digits after it, and brackets must be closed, hold an address and be
  // followed by nothing but a port. An empty port is accepted, but a port without a host is not.
  const std::vector<Case> cases = {
      {"a", true},
      {"127.0.0.1:8080", true},
      {"a.example:", true},  // an empty port
      {"Sub-Domain_x~y.example", true},
      {"!$&'()*+,;=", true},
      {"a%41b", true},
      {"a%4f", true},
      {"%41", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"[fe80::1.2.3.4]:1", true},
      {"a:65535", true},
      {"a:123456", false},
      {"a:8x", false},
      {":80", false},
      {"a%4", false},
      {"a%", false},
      {"a%zz", false},
      {"a%%41", false},
      {"a\"b", false},
      {"a<b", false},
      {"a@b", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"a[b", false},
      {"caf\xc3\xa9", false},
      {"[]", false},
      {"[::1", false},
      {"[::g]", false},
      {"[::1]x", false},
      {"[::1]:", true},
      {"[::1]:1x", false},
      {"[a b]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n").status,
              c.accepted ? 0U : 400U)
        << c.host;
    // The same rules for a CONNECT target and an absolute-form authority.
    if (c.host.find_first_of(" \"<") == std::string::npos) {
      EXPECT_EQ(frame("CONNECT " + c.host + " HTTP/1.1\r\nHost: a\r\n\r\n").status,
                c.accepted ? 0U : 400U)
          << "CONNECT " << c.host;
    }
  }
}

// What the one-pass reading of a whole head makes of `bytes`, checked
// against the scanner and the line-by-line parse of the same bytes: it
// takes exactly the heads they accept, as long as they find them, and reads
// them into the same fields in the same order.
void expect_one_pass_agrees(const std::string& bytes, HeadLimits limits, const std::string& what) {
  RequestHead fast;
  // Returns the head's length, or 0 when it does not take the bytes. The 0 covers both an
  // incomplete head and a refused one, so the slower pair has to tell them apart.
  const std::size_t n = read_whole_head(bytes, fast, limits);
  HeadScanner scanner(limits);
  const auto found = scanner.scan(bytes);
  RequestHead slow;
  // The order of the conditions matters: the scanner's value may be read only when it is no error,
  // and the parser runs only on a complete head.
  const bool accepted =
      found && *found > 0 && parse_request_head(std::string_view(bytes).substr(0, *found), slow);
  // ASSERT leaves this function on a mismatch, since comparing the fields of two different
  // readings would only add noise. After it, a nonzero n means that slow was parsed completely.
  ASSERT_EQ(n, accepted ? *found : 0U) << what;
  if (n == 0) {
    // Left as it was: the caller scans and parses it again.
    EXPECT_EQ(fast.begin(), fast.end()) << what;
    EXPECT_TRUE(fast.target().empty()) << what;
    return;
  }
  EXPECT_EQ(fast.method(), slow.method()) << what;
  EXPECT_EQ(fast.method_string(), slow.method_string()) << what;
  EXPECT_EQ(fast.target(), slow.target()) << what;
  EXPECT_EQ(fast.version(), slow.version()) << what;
  auto a = fast.begin();
  auto b = slow.begin();
  // The loop ends with the shorter list, so fields that only one side has are caught by the check
  // after it, which wants both iterators at their end.
  for (; a != fast.end() && b != slow.end(); ++a, ++b) {
    EXPECT_EQ(a->name(), b->name()) << what;
    EXPECT_EQ(a->name_string(), b->name_string()) << what;
    EXPECT_EQ(a->value(), b->value()) << what;
  }
  EXPECT_TRUE(a == fast.end() && b == slow.end()) << what;
}

TEST(RequestHead, OnePassReadingTakesWhatScanAndParseTake) {
  std::string many_fields = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 3000; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  many_fields += "\r\n";
  // 2000 empty lines put 4000 bytes in front of a small request, so both readings must treat a
  // long run of skipped lines alike.
  std::string leading_lines;
  for (int i = 0; i < 2000; ++i) leading_lines += "\r\n";
  leading_lines += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Several entries carry bytes after the head, such as a body or the start of another request;
  // the length reported must stop at the head's end. Others are refused, like the two Host fields,
  // since agreement on refusals counts as well.
  const std::vector<std::string> heads = {
      "GET /api/environment/v1/environments HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "GET / HTTP/1.1\r\nhOsT: a\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n",
      "POST /x?y=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
      "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "\r\n\r\nOPTIONS * HTTP/1.0\r\nX:\r\n\r\n",
      "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n",
      "GET http://b.example:8080/p HTTP/1.1\r\nX-A:1\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nHost: a\r\nX: \t caf\xc3\xa9 \t\r\nX: 2\r\nY: a\tb\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nHosts: c\r\n\r\nGET / HTTP/1.1\r\n",
      many_fields,
      leading_lines,
  };
  // Small enough that ordinary heads exceed it: the first entry's request line has 45 bytes before
  // its line end, against a limit of 40. The same bytes are thus tried both with room to spare and
  // against a limit.
  const HeadLimits tight{40, 64};
  for (const auto& head : heads) {
    for (const HeadLimits limits : {HeadLimits{}, tight}) {
      const auto label = [&](std::string_view how) {
        return std::string(how) + " (limits " + std::to_string(limits.request_line) + "/" +
               std::to_string(limits.fields) + "): " + head.substr(0, 60);
      };
      expect_one_pass_agrees(head, limits, label("whole"));
      // Cut short anywhere: never read, as the scanner still waits.
      const std::size_t step = head.size() > 512 ? 97 : 1;
      // The full length is left out because it was checked just before. Where a body follows the
      // head, as the five bytes of hello do, the last cuts still hold a whole head and both
      // readings must report the same length.
      for (std::size_t end = 0; end < head.size(); end += step) {
        expect_one_pass_agrees(head.substr(0, end), limits, label("cut at " + std::to_string(end)));
      }
      // The changes below reread the head many times for each of its bytes, which would take too
      // long for the two large heads.
      if (head.size() > 512) continue;
      // Each byte replaced by one that may not stand there, dropped or
      // doubled.
      for (std::size_t i = 0; i < head.size(); ++i) {
        // The length is given because the NUL in the middle would otherwise end the view. The
        // literal is split after \x80 since the a that follows would be read as another hex digit.
        for (const char c : std::string_view(" \t\r\n:\0\x7f\x80"
                                             "a/",
                                             11)) {
          std::string changed = head;
          changed[i] = c;
          expect_one_pass_agrees(changed, limits, label("byte " + std::to_string(i) + " changed"));
        }
        std::string dropped = head;
        dropped.erase(i, 1);
        expect_one_pass_agrees(dropped, limits, label("byte " + std::to_string(i) + " dropped"));
        std::string doubled = head;
        doubled.insert(i, 1, head[i]);
        expect_one_pass_agrees(doubled, limits, label("byte " + std::to_string(i) + " doubled"));
      }
    }
  }
  // Heads at their limits, one byte either side.
  const std::string line = "GET /" + std::string(30, 'a') + " HTTP/1.1\r\n";  // 46 bytes
  // Nothing here says which side of the limit is accepted, only that both readings draw the line
  // at the same byte. The empty line put in front then checks that they also agree on whether it
  // counts towards the request line.
  for (const std::size_t room : {line.size() - 1, line.size(), line.size() + 1}) {
    expect_one_pass_agrees(line + "Host: a\r\n\r\n", HeadLimits{room, 64},
                           "request line limit " + std::to_string(room));
    expect_one_pass_agrees("\r\n" + line + "Host: a\r\n\r\n", HeadLimits{room, 64},
                           "request line limit after an empty line " + std::to_string(room));
  }
  const std::string fields = "Host: a\r\nX: " + std::string(20, 'b') + "\r\n\r\n";  // 35 bytes
  // The size includes the empty line that ends the head. The request line stays well under its
  // limit of 64, so only the room for fields decides.
  for (const std::size_t room : {fields.size() - 1, fields.size(), fields.size() + 1}) {
    expect_one_pass_agrees("GET / HTTP/1.1\r\n" + fields, HeadLimits{64, room},
                           "fields limit " + std::to_string(room));
  }
}

// Decodes `body` fed in pieces of `step` bytes into outputs of `room` bytes.
std::expected<std::string, RequestRefusal> decode(std::string_view body, std::size_t step,
                                                  std::size_t room, bool* done = nullptr) {
  ChunkedDecoder decoder;
  std::string out;
  std::vector<char> buffer(room);
  // Stops at the body's end even with input left, or when the input runs out. An empty body
  // returns an empty string without calling the decoder.
  while (!body.empty() && !decoder.done()) {
    auto got = decoder.put(body.substr(0, step), buffer);
    // A refusal discards what was decoded so far and leaves *done untouched.
    if (!got) return std::unexpected(got.error());
    out.append(buffer.data(), got->produced);
    // Only what was consumed is dropped. When the output buffer is too small for a piece, the rest
    // is offered again in the next round.
    body.remove_prefix(got->consumed);
  }
  if (done != nullptr) *done = decoder.done();
  return out;
}

TEST(ChunkedBody, MalformedChunksAreRefused) {
  // Some bodies break off after the size line, as "16 hex digits" and "endless extension" do.
  // Running out of input is not an error in decode(), so these must be refused for the line
  // itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0x5", "0x5\r\nhello\r\n0\r\n\r\n"},
      {"-5", "-5\r\nhello\r\n0\r\n\r\n"},
      {"trailing space", "5 \r\nhello\r\n0\r\n\r\n"},
      {"18 hex digits", "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n"},
      {"16 hex digits", "1000000000000000\r\n"},
      {"missing CRLF after data", "5\r\nhello0\r\n\r\n"},
      {"bare LF size line", "5\nhello\r\n0\r\n\r\n"},
      {"bare LF after data", "5\r\nhello\n0\r\n\r\n"},
      {"bare CR", "5\rhello\r\n0\r\n\r\n"},
      {"trailer Content-Length", "5\r\nhello\r\n0\r\nContent-Length: 99\r\n\r\n"},
      {"trailer Transfer-Encoding", "0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"trailer bare LF", "0\r\nX: 1\n\r\n"},
      {"trailer malformed", "0\r\nX : 1\r\n\r\n"},
      {"no size", "\r\nhello\r\n"},
      {"extension without name", "5;\r\nhello\r\n0\r\n\r\n"},
      {"extension bad value", "5;a=\"x\r\nhello\r\n0\r\n\r\n"},
      {"extension after blank without ;", "5 a\r\nhello\r\n0\r\n\r\n"},
      {"endless extension", "5;a=" + std::string(8000, 'x') + "\r\n"},
      {"endless trailer", "0\r\nX: " + std::string(20000, 'x') + "\r\n\r\n"},
  };
  for (const auto& [name, body] : cases) {
    // Byte by byte, in sevens and all at once, so a fault is found both within a piece and across
    // its borders. The room of 3 makes the five bytes of hello need more than one output.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, body.size()}) {
      EXPECT_FALSE(decode(body, step, 3).has_value()) << name << " in pieces of " << step;
    }
  }
}

TEST(ChunkedBody, WellFormedBodiesDecodeHoweverTheyArrive) {
  // The sizes are 5, 000A for ten with leading zeros and an upper-case digit, and 1, which gives
  // 16 bytes of data. Extensions, including a quoted value with an escaped quote, and the trailer
  // leave nothing in the output, nor does NEXT.
  const std::string body =
      "5;name=value ; quoted=\"a\\\"b\"\r\nhello\r\n"
      "000A\r\n0123456789\r\n"
      "1;x\r\n!\r\n"
      "0\r\nX-Trailer: kept out\r\n\r\n"
      "NEXT";
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, body.size()}) {
    for (std::size_t room : {std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
      bool done = false;
      auto got = decode(body, step, room, &done);
      // The reason is read only when the assertion fails, which is the one case where got holds an
      // error.
      ASSERT_TRUE(got.has_value()) << step << " " << room << ": " << got.error().reason;
      EXPECT_TRUE(done);
      EXPECT_EQ(*got, "hello0123456789!");
    }
  }
  // The decoder stops at the body's end: what follows is the next request.
  ChunkedDecoder decoder;
  char out[16];
  auto step = decoder.put("0\r\n\r\nGET", out);
  ASSERT_TRUE(step.has_value());
  // 0, its line end and the empty line make five bytes; the three of GET stay with the caller.
  EXPECT_EQ(step->consumed, 5U);
  EXPECT_TRUE(decoder.done());
  // Truncated: never done, never an error by itself.
  bool done = true;
  // Three of the five announced bytes arrive. The flag starts as true, so finding it false proves
  // that decode() wrote it.
  EXPECT_TRUE(decode("5\r\nhel", 2, 8, &done).has_value());
  EXPECT_FALSE(done);
}

}  // namespace
}  // namespace qor::net::http1
