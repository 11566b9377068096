// Apart from the rest of the HTTP/1.1 layer: <linux/tcp.h>, whose tcp_info has the
// acknowledged byte count, cannot be included beside <netinet/tcp.h>, which
// Asio includes.
#include "net/http1/tcp_progress.hpp"

#include <linux/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace qor::net::http1 {

std::optional<std::uint64_t> tcp_outstanding(int fd) {
  if (fd < 0) return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

std::optional<TcpProgress> tcp_progress(int fd) {
  const std::optional<std::uint64_t> queued = tcp_outstanding(fd);
  if (!queued) return std::nullopt;
  TcpProgress out;
  out.outstanding = *queued;
  tcp_info info{};
  socklen_t length = sizeof info;
  // A kernel older than the field gives a shorter record.
  constexpr std::size_t kNeeded =
      offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= kNeeded) {
    out.acknowledged = info.tcpi_bytes_acked;
  }
  return out;
}

}  // namespace qor::net::http1
