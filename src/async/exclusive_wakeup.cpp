#include "async/exclusive_wakeup.hpp"

#include <dirent.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qor::async {

namespace {

struct Registration {
  int epoll_fd = -1;
  std::uint32_t events = 0;
  std::uint64_t data = 0;
};

bool is_epoll(const std::string& fd_name) {
  std::array<char, 64> target{};
  const std::string link = "/proc/self/fd/" + fd_name;
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return n > 0 &&
         std::string_view(target.data(), static_cast<std::size_t>(n)) == "anon_inode:[eventpoll]";
}

// The epoll set of this process that holds `fd`, with the events and data
// it was registered with, as the kernel lists them in the set's fdinfo
// ("tfd: FD events: HEX data: HEX ...").
std::optional<Registration> find_registration(int fd) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::optional<Registration> found;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || !is_epoll(name)) continue;
    const std::string info = "/proc/self/fdinfo/" + name;
    std::FILE* file = std::fopen(info.c_str(), "re");
    if (!file) continue;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), file)) {
      int target = -1;
      unsigned events = 0;
      unsigned long long data = 0;
      if (std::sscanf(line.data(), " tfd: %d events: %x data: %llx", &target, &events, &data) ==
              3 &&
          target == fd) {
        found = Registration{std::atoi(name.c_str()), events, data};
        break;
      }
    }
    std::fclose(file);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::optional<ExclusiveWait> wake_one_waiter(int fd) {
  const auto registration = find_registration(fd);
  if (!registration) return std::nullopt;
  // EPOLLEXCLUSIVE cannot be added by modifying a registration, only by a
  // new one; between the two calls the descriptor is in the set of no loop
  // but the other loops', and an edge missed here is made up for by the
  // reactor trying each operation before it waits.
  if (::epoll_ctl(registration->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) return std::nullopt;
  // Errors and hang-ups are reported whether asked for or not; EPOLLEXCLUSIVE
  // allows only these flags besides.
  const ExclusiveWait exclusive{registration->epoll_fd, fd,
                                (registration->events & (EPOLLIN | EPOLLOUT | EPOLLET)) |
                                    static_cast<std::uint32_t>(EPOLLEXCLUSIVE),
                                registration->data};
  if (exclusive.resume()) return exclusive;
  epoll_event event{};
  event.events = registration->events;
  event.data.u64 = registration->data;
  ::epoll_ctl(registration->epoll_fd, EPOLL_CTL_ADD, fd, &event);
  return std::nullopt;
}

std::optional<ExclusiveWait> current_wait(int fd) {
  const auto registration = find_registration(fd);
  if (!registration) return std::nullopt;
  return ExclusiveWait{registration->epoll_fd, fd, registration->events, registration->data};
}

bool ExclusiveWait::pause() const { return ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == 0; }

bool ExclusiveWait::resume() const {
  epoll_event event{};
  event.events = events;
  event.data.u64 = data;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace qor::async
