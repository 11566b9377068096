// A receive the sanitizers' interceptors never see.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

inline long receive(int fd, void* data, std::size_t size) {
  return ::syscall(SYS_recvfrom, fd, data, size, 0, nullptr, nullptr);
}
