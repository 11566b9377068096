#pragma once
// Closing an event when its execution context shuts down.
//
// A coroutine that waits on an event its own state holds is, while it
// waits, held by that event (the event keeps the waiter, the waiter keeps the
// coroutine's frame, the frame keeps the state). Whatever would set the event
// usually runs on the same context; when the context is destroyed first, that
// work's pending operations are destroyed, never completed, the event is
// never set, and the frame and its state keep each other alive. Closed at the
// context's shutdown, the event hands each parked wait back to the context,
// which destroys it with the rest of its pending work (no coroutine resumes
// during a shutdown).

#include <memory>

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace qor::async {

class Event;

// Closes `event` when `context` shuts down, unless the event is gone by then.
// One registration per event (a lock and a push): for an event that lives as
// long as the work it marks, not for every wait.
void close_at_shutdown(boost::asio::execution_context& context,
                       const std::shared_ptr<Event>& event);

}  // namespace qor::async
