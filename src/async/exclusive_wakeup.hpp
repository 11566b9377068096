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
// its io_context and before the first operation on it. It returns false,
// and leaves the registration as it was, where it cannot be done (no /proc,
// a kernel without EPOLLEXCLUSIVE, a descriptor in no epoll set); every loop
// is then woken as before, which costs wake-ups, never connections.

namespace qor::async {

bool wake_one_waiter(int fd);

}  // namespace qor::async
