// tunnel-bench: byte throughput through a tunnel.
//   tunnel-bench echo
//     A TCP echo server on 127.0.0.1 (one thread per connection); prints
//     "port=N" and runs until killed.
//   tunnel-bench client PORT CONNECT_TARGET CONNECTIONS SECONDS
//     Opens CONNECTIONS connections to 127.0.0.1:PORT; with a CONNECT_TARGET
//     other than "-" each first sends "CONNECT target" and needs a 200. Then
//     every connection writes 64 KiB blocks for SECONDS while it reads the
//     echo back. Prints "mbytes_per_s=X" (echoed bytes per second, both
//     directions carried) or an error and exit status 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int run_echo() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::perror("tunnel-bench echo");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port=%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0 || !write_all(fd, buf.data(), static_cast<std::size_t>(n))) break;
      }
      ::close(fd);
    }).detach();
  }
}

// Sends the CONNECT and reads its answer head; true on a 200 with nothing
// after the head (the echo has not been sent anything yet).
bool open_tunnel(int fd, const std::string& target) {
  const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                           "\r\nx-qor-access-kind: port-forwarding\r\n\r\n";
  if (!write_all(fd, head.data(), head.size())) return false;
  std::string answer;
  char c = 0;
  while (answer.size() < 16384 && !answer.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    answer.push_back(c);
  }
  if (!answer.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "tunnel-bench: CONNECT answered: %s\n",
                 answer.substr(0, answer.find("\r\n")).c_str());
    return false;
  }
  return true;
}

int run_client(int port, const std::string& target, int connections, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0 || (target != "-" && !open_tunnel(fd, target))) {
      std::fprintf(stderr, "tunnel-bench: connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::atomic<std::uint64_t> echoed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, end] {
      std::vector<char> block(65536, 'x');
      while (std::chrono::steady_clock::now() < end) {
        if (!write_all(fd, block.data(), block.size())) break;
      }
      ::shutdown(fd, SHUT_WR);
    });
    threads.emplace_back([fd, end, &echoed] {
      std::vector<char> buf(65536);
      // Counts what came back before the end; what is still in flight then
      // is drained but not counted.
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (std::chrono::steady_clock::now() < end) echoed.fetch_add(static_cast<std::uint64_t>(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  std::printf("mbytes_per_s=%.1f\n", static_cast<double>(echoed.load()) / 1e6 / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") return run_echo();
  if (mode == "client" && argc == 6)
    return run_client(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: tunnel-bench echo\n"
               "       tunnel-bench client PORT CONNECT_TARGET|- CONNECTIONS SECONDS\n");
  return 2;
}
