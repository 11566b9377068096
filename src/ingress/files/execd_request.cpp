#include "ingress/files/execd_request.hpp"

#include <array>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cstdint>

#include "ingress/files/execd_access.hpp"

namespace qor::ingress::files {

namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

}  // namespace

// Written straight into its string: a head is built for every exchange (four
// per downloaded chunk), and a field map would only be walked once to write
// it. The token was checked to be a header token when the access was made;
// the trace id is a UUID.
std::optional<std::string> execd_request_head(std::string_view token, std::string_view method,
                                              std::string_view target, std::string_view trace_id,
                                              std::size_t body_size,
                                              const std::optional<ByteRange>& range) {
  namespace bhttp = boost::beast::http;
  if (bhttp::string_to_verb(method) == bhttp::verb::unknown) return std::nullopt;
  if (target.empty() || target.front() != '/') return std::nullopt;
  // Visible ASCII only: the target's parts are percent-encoded.
  for (const unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  std::string wire;
  wire.reserve(method.size() + target.size() + token.size() + trace_id.size() + 192);
  wire.append(method);
  wire.push_back(' ');
  wire.append(target);
  wire.append(" HTTP/1.1\r\nhost: ");
  wire.append(kExecdHost);
  wire.append("\r\n");
  wire.append(kTokenHeader);
  wire.append(": ");
  wire.append(token);
  wire.append("\r\nx-trace-id: ");
  wire.append(trace_id);
  // The connection stays for the next request of the same handle.
  wire.append("\r\nconnection: keep-alive\r\ncontent-type: application/json\r\ncontent-length: ");
  append_decimal(wire, body_size);
  if (range) {
    wire.append("\r\nrange: bytes=");
    append_decimal(wire, range->first);
    wire.push_back('-');
    append_decimal(wire, range->last);
  }
  wire.append("\r\n\r\n");
  return wire;
}

}  // namespace qor::ingress::files
