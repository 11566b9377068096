/*
 * Converts IP addresses between text and network-order bytes through inet_pton and inet_ntop, with
 * a colon anywhere in the text choosing the IPv6 reading.
 */
#include "ingress/config/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qor::ingress::config {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The longest IPv6 text form ("ffff:...:255.255.255.255") has 45 characters.
  char buffer[64];
  // inet_pton needs a terminated string, so the view is copied; at most 63 characters leave room
  // for the zero.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress out;
  if (text.find(':') == std::string_view::npos) {
    out.family = Family::V4;
    if (inet_pton(AF_INET, buffer, out.bytes.data()) != 1) return std::nullopt;
  } else {
    out.family = Family::V6;
    if (inet_pton(AF_INET6, buffer, out.bytes.data()) != 1) return std::nullopt;
  }
  return out;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

}  // namespace qor::ingress::config
