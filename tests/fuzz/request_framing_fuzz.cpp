// Feeds arbitrary bytes to the request head scanner, parser and framing
// rules, and what follows the head to the chunked body decoder, in pieces
// whose sizes come from the input. Checks what must hold for any input:
// the scanner gives the same answer however the bytes arrive, the one-pass
// reading of a whole head agrees with scanning and parsing it, an accepted
// head states its framing exactly once, and the decoder never reads or
// writes past the spans it was given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http1/request_framing.hpp"

namespace {

namespace bhttp = boost::beast::http;
using qor::net::http1::ChunkedDecoder;
using qor::net::http1::HeadScanner;
using qor::net::http1::RequestFraming;
using qor::net::http1::RequestHead;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose how the rest is cut into pieces.
  const std::size_t step = 1 + data[0] % 64;
  const std::size_t out_size = 1 + data[1] % 32;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  // Whole, and piece by piece as a connection would receive it.
  HeadScanner whole;
  const auto at_once = whole.scan(input);
  HeadScanner pieces;
  std::expected<std::size_t, qor::net::http1::RequestRefusal> found = std::size_t{0};
  for (std::size_t end = std::min(step, input.size());; end = std::min(end + step, input.size())) {
    found = pieces.scan(input.substr(0, end));
    if (!found || *found > 0 || end == input.size()) break;
  }
  check(at_once.has_value() == found.has_value());
  if (at_once) check(*at_once == *found);
  // The one-pass reading of a whole head takes exactly what the scanner and
  // the parse take.
  RequestHead fast;
  const std::size_t read = qor::net::http1::read_whole_head(input, fast);
  if (!at_once || *at_once == 0) {
    check(read == 0);
    return 0;
  }
  check(*at_once <= input.size());

  RequestHead head;
  if (!qor::net::http1::parse_request_head(input.substr(0, *at_once), head)) {
    check(read == 0);
    return 0;
  }
  check(read == *at_once);
  check(fast.method_string() == head.method_string() && fast.target() == head.target() &&
        fast.version() == head.version());
  check(std::equal(
      fast.begin(), fast.end(), head.begin(), head.end(), [](const auto& a, const auto& b) {
        return a.name() == b.name() && a.name_string() == b.name_string() && a.value() == b.value();
      }));
  auto framing = qor::net::http1::frame_request(head);
  if (!framing) return 0;
  const auto lengths = head.count(bhttp::field::content_length);
  const auto codings = head.count(bhttp::field::transfer_encoding);
  check(lengths <= 1 && codings <= 1 && !(lengths && codings));
  check(head.count(bhttp::field::host) <= 1);
  if (head.version() == 11) check(head.count(bhttp::field::host) == 1);
  if (framing->kind != RequestFraming::Kind::Chunked) return 0;
  check(codings == 1);

  ChunkedDecoder decoder;
  std::string_view body = input.substr(*at_once);
  std::vector<char> out(out_size);
  while (!body.empty() && !decoder.done()) {
    const auto piece = body.substr(0, step);
    auto got = decoder.put(piece, out);
    if (!got) return 0;
    check(got->consumed <= piece.size() && got->produced <= out.size());
    // Progress: either input was used or the output was full.
    check(got->consumed > 0 || got->produced == out.size() || decoder.done());
    body.remove_prefix(got->consumed);
  }
  return 0;
}
