#pragma once
// Where Asio's coroutine frames come from: blocks of a few sizes, kept per
// thread and handed out again, instead of Asio's own cache of sixteen blocks
// per thread that are reused only when the next frame fits the block it
// finds first. A forwarded request runs two dozen nested coroutines while
// dozens of others wait on the same thread: with Asio's cache nine in ten
// of their frames came from the heap, and how many did moved with every
// change of a frame's size. Here a frame's size picks its class (64-byte
// steps up to 4 KiB; larger frames go to the heap as they are), and a
// class's freed blocks wait for the next frame of that class on the thread
// that freed them, up to a bound of blocks per class and of bytes per
// thread; past it they go back to the heap.
//
// Asio takes its frames through one allocation function of its per-thread
// state; this header specialises that function for the frames' kind, so it
// must be seen before any coroutine is compiled: cmake/qor.cmake includes it
// ahead of every C++ file. Under AddressSanitizer or ThreadSanitizer every
// frame goes to the heap, so that their checks see each one.

#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>

namespace qor::coroutine_frames {

void* allocate(std::size_t size);
void deallocate(void* pointer, std::size_t size);

// The blocks the calling thread keeps for its next frames, and their bytes.
struct ThreadCounts {
  std::size_t kept_blocks = 0;
  std::size_t kept_bytes = 0;
};
ThreadCounts thread_counts();

}  // namespace qor::coroutine_frames

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base* /*this_thread*/, std::size_t size,
    std::size_t /*align*/) {
  return qor::coroutine_frames::allocate(size);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base* /*this_thread*/, void* pointer,
    std::size_t size) {
  qor::coroutine_frames::deallocate(pointer, size);
}

}  // namespace boost::asio::detail
