#pragma once
// One wake-up per event for a descriptor that several loops wait on.
//
// When each of the data plane's loops accepts from the same listening socket
// (each through a descriptor of its own), every loop's epoll set holds the
// socket, edge-triggered: a new connection would wake every idle loop, and
// all but one would find nothing to accept. `wake_one_waiter` registers the
// descriptor again in the epoll set that holds it, with EPOLLEXCLUSIVE and
// the reactor's own data, so a new connection wakes one idle loop while the
// reactor runs the same operations on it as before. A loop busy with work
// still sees the event at its next look, so nothing is lost; the kernel
// simply stops waking loops that are asleep when one waking is enough. It is
// also what spreads connections by load: a loop that is asleep is one with
// nothing to do.
//
// Call it after the descriptor's I/O object has been opened or assigned on
// its io_context and before the first operation on it. It gives nothing,
// and leaves the registration as it was, where it cannot be done (no /proc,
// a kernel without EPOLLEXCLUSIVE, a descriptor in no epoll set); every loop
// is then woken as before, which costs wake-ups, never connections.

#include <cstdint>
#include <optional>

namespace qor::async {

// The exclusive registration of a descriptor in the epoll set that holds it.
struct ExclusiveWait {
  int epoll_fd = -1;
  int fd = -1;
  std::uint32_t events = 0;
  std::uint64_t data = 0;

  // Takes the descriptor out of the set: the kernel neither wakes this loop
  // for it nor reports it here until `resume`. No operation on the
  // descriptor may be waiting meanwhile. Its I/O object stays as it is.
  bool pause() const;
  // Registers it again as before; what became ready meanwhile is reported
  // at once.
  bool resume() const;
};

std::optional<ExclusiveWait> wake_one_waiter(int fd);

// The registration of `fd` as it is (exclusive or not), for pause and
// resume; nothing where it cannot be found.
std::optional<ExclusiveWait> current_wait(int fd);

}  // namespace qor::async
