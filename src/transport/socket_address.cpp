#include "transport/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qor::transport {

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(number);

  if (out.v6) {
    std::string address(host);
    if (auto percent = address.find('%'); percent != std::string::npos) {
      std::string_view scope = std::string_view(address).substr(percent + 1);
      if (scope.empty() || scope.size() > 10) return std::nullopt;
      std::uint64_t id = 0;
      for (char c : scope) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (id > 0xFFFFFFFFu) return std::nullopt;
      out.scope_id = static_cast<std::uint32_t>(id);
      address.resize(percent);
    }
    in6_addr addr{};
    if (inet_pton(AF_INET6, address.c_str(), &addr) != 1) return std::nullopt;
    std::memcpy(out.bytes.data(), &addr, 16);
  } else {
    // inet_pton takes exactly the dotted-quad form with no leading zeros.
    std::string address(host);
    in_addr addr{};
    if (inet_pton(AF_INET, address.c_str(), &addr) != 1) return std::nullopt;
    std::memcpy(out.bytes.data(), &addr, 4);
  }
  return out;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    std::string host(text);
    if (scope_id != 0) host += "%" + std::to_string(scope_id);
    return "[" + host + "]:" + std::to_string(port);
  }
  inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

}  // namespace qor::transport
