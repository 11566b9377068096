#pragma once
// Socket reads and writes of the serving paths, made as plain system calls.
//
// Why: glibc's recv, send and sendmsg are thread cancellation points, and in
// a process with more than one thread each call is wrapped in two atomic
// updates of the calling thread's cancellation state (enabling and then
// disabling asynchronous cancellation). This process never cancels a thread,
// so the wrapper buys nothing, and on a kept connection it runs twice per
// request. syscall() is not a cancellation point; errno and the result are
// as the wrappers give them.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define QOR_SOCKET_CALLS_THROUGH_LIBRARY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_SOCKET_CALLS_THROUGH_LIBRARY 1
#endif
#endif

namespace qor::base {

// Under the thread sanitizer a receive stays the library's call: the
// sanitizer sees the bytes the kernel wrote only through it.
inline ssize_t socket_receive(int fd, void* data, std::size_t size, int flags) {
#if defined(QOR_SOCKET_CALLS_THROUGH_LIBRARY)
  return ::recv(fd, data, size, flags);
#else
  return ::syscall(SYS_recvfrom, fd, data, size, flags, nullptr, nullptr);
#endif
}

inline ssize_t socket_send(int fd, const void* data, std::size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}

inline ssize_t socket_send_message(int fd, const msghdr* message, int flags) {
  return ::syscall(SYS_sendmsg, fd, message, flags);
}

}  // namespace qor::base
