#pragma once
// A receive on a plain TCP socket that tells Asio's reactor when it has
// emptied the socket, so that the next receive on it waits for the socket's
// next readiness without first trying a read that can only fail.
//
// Why: Asio registers a socket with epoll once, edge-triggered, and starts
// every receive with a read attempt ("speculative"); only when that fails
// does the operation wait for the next edge. On a keep-alive connection
// the wait for the next request starts right after the answer went out, when
// the client cannot have sent anything yet, so that attempt always fails:
// one system call more per request. Waiting without it is no cheaper through
// the public interface: `async_wait` and a null-buffers receive re-arm the
// registration with epoll_ctl, one system call as well. The reactor does
// skip the attempt while its per-descriptor "exhausted" mark is set, which
// its own receive sets only at end of stream; this receive sets it also
// when the kernel says the read left nothing behind.
//
// How it knows, on a context that one thread runs (async::on_one_thread):
// the read is a plain receive, and one that brings fewer bytes than asked
// emptied the socket's receive queue at that moment (the kernel's TCP read
// stops short only when nothing is queued), unless an end of stream or
// urgent data waits behind what it took: a read can take the last bytes
// and the peer's end of stream together, and no later readiness would
// announce that end; a read also stops short before urgent data. Those two
// are known from epoll: the socket's registration also asks for EPOLLRDHUP
// (once per connection), and a short read sets the mark only when the
// events epoll last reported for the socket hold none of EPOLLRDHUP,
// EPOLLPRI, EPOLLHUP and EPOLLERR. A read of the buffer's whole size never
// sets it. The reactor keeps those events in the descriptor's state from
// its report until its next one (they are what it hands the descriptor's
// own operation, which performs the waiting reads); its thread writes them
// without the descriptor's lock, so they are read only where that thread
// is the one that reads: a context that one thread runs. Elsewhere the
// socket has TCP_INQ on instead, every read brings back the count of bytes
// still queued (not zero while an end of stream is pending or a read
// stopped before urgent data), and only a read that leaves a count of zero
// sets the mark. Without either (another kernel) no read sets it.
//
// Why no wakeup is lost: the read and the mark happen under the reactor's
// per-descriptor lock, and the reactor clears the mark (again under that
// lock) for every readiness edge epoll reports. Whatever arrives after a
// read that left the queue empty raises an edge of its own (bytes still in
// the kernel's backlog when a read ended are queued after it, with an edge
// of their own), which either completes a pending receive or clears the
// mark before the next one starts. Other reads of the socket (Asio's own)
// see the mark as well and simply wait for the next edge, which is right
// since the socket is empty.
//
// Why no end of stream is lost: once the peer's end has arrived, epoll
// reports EPOLLRDHUP in every report for the socket (it reports the
// socket's state, and the end stays), and its arrival itself puts the
// socket on epoll's ready list (as does the registration's change, when an
// end is already there). So at any read either a report made after the end
// arrived is the last one, and holds EPOLLRDHUP: no mark; or none was made
// since, and one is still to come, which clears the mark and performs a
// waiting receive, whose read then sees the end. In each order:
// - the end collected with the data: the report that brings the bytes
//   holds EPOLLRDHUP, and the read that takes bytes and end sets no mark;
// - the end collected before a receive's first read (its "speculative"
//   one, in a handler that runs between the report and the next): that
//   report is still the last, with EPOLLRDHUP; no mark;
// - the end arriving after the report was collected, before the read: the
//   read may set the mark, but the end's own report follows and clears it;
// - a read of exactly the buffer's size: no mark, the next read is tried.
// Urgent data likewise: it raises EPOLLPRI in every report while it waits.
// Events left from an earlier connection on the same (reused) descriptor
// state fall under the same rule: the registration of the new one is a
// change that puts the socket on the ready list when anything is there.
//
// This reaches into Asio's reactor (boost::asio::detail), so it is built
// only for the Asio version and reactor it was written against; anywhere
// else it is the socket's own async_receive.

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_DISABLE_EPOLL)
#define QOR_DRAINED_RECEIVE 1
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <cstring>

#include "async/workers.hpp"
#endif

namespace qor::net::http1 {

// Bytes a receive took (see DrainedReceiver::async_take), in a block of
// exactly their size: while nothing has arrived nothing is held.
struct Arrived {
  std::unique_ptr<char[]> bytes;
  std::uint32_t size = 0;

  void assign(const char* data, std::size_t n) {
    bytes = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(bytes.get(), data, n);
    size = static_cast<std::uint32_t>(n);
  }
  void clear() {
    bytes.reset();
    size = 0;
  }
};

// The most one take receives at once.
inline constexpr std::size_t kMaxTaken = 16 * 1024;

#if defined(QOR_DRAINED_RECEIVE)
namespace drained_receive_detail {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using Reactor = ad::epoll_reactor;
using Implementation = ad::reactive_socket_service_base::base_implementation_type;

// The socket's reactor state, which basic_socket keeps protected.
struct SocketAccess : asio::ip::tcp::socket {
  static Implementation& implementation(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};

// Cancels the pending receive when the handler's cancellation slot is
// emitted, as Asio's own socket operations do.
class Cancellation {
 public:
  Cancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int descriptor_;
};

class OpBase : public ad::reactor_op {
 public:
  // With `into` the bytes land there (at most `buffer.size()` of them, no
  // more than kMaxTaken) and `buffer` has no memory.
  OpBase(int socket, asio::mutable_buffer buffer, Arrived* into,
         Reactor::per_descriptor_data reported_by, func_type complete)
      : ad::reactor_op(boost::system::error_code(), &OpBase::do_perform, complete),
        socket_(socket),
        buffer_(buffer),
        into_(into),
        reported_by_(reported_by) {}

  // Runs under the reactor's lock of the descriptor.
  static status do_perform(ad::reactor_op* base) {
    auto* o = static_cast<OpBase*>(base);
    if (o->into_ == nullptr) return receive(o, o->buffer_);
    // Read on this thread's stack, then kept in a block of the size read.
    char scratch[kMaxTaken];
    const status s = receive(o, asio::buffer(scratch, std::min(o->buffer_.size(), kMaxTaken)));
    if (s != not_done && !o->ec_ && o->bytes_transferred_ > 0) {
      o->into_->assign(scratch, o->bytes_transferred_);
    }
    return s;
  }

 private:
  // In drained_receive.cpp: a plain read that tells an empty socket by a
  // short read and the last reported events (with `reported_by_`), or
  // one that tells it by TCP_INQ's queued count.
  static status receive(OpBase* o, asio::mutable_buffer buffer);
  static status receive_counting(OpBase* o, asio::mutable_buffer buffer);
  // Keeps what a read returned (`n`): false to read again after an
  // interruption; true otherwise, with `ended` set when the read ended the
  // operation without bytes (nothing there yet, a failure, the end of
  // stream) and the count of bytes kept when it brought some.
  static bool kept(OpBase* o, ssize_t n, std::optional<status>& ended);

  int socket_;
  asio::mutable_buffer buffer_;
  Arrived* into_;
  // The socket's reactor state, whose last reported events a short read
  // consults; none where they may not be read (see the header comment).
  Reactor::per_descriptor_data reported_by_;
};

// Adds EPOLLRDHUP to the socket's registration with the reactor, under the
// descriptor's lock; false when it is not registered or the change failed.
bool watch_end_of_stream(Reactor& reactor, Reactor::per_descriptor_data state, int socket);

template <class Handler, class IoExecutor>
class Op : public OpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(int socket, asio::mutable_buffer buffer, Arrived* into,
     Reactor::per_descriptor_data reported_by, Handler& handler, const IoExecutor& io_ex)
      : OpBase(socket, buffer, into, reported_by, &Op::do_complete),
        handler_(static_cast<Handler&&>(handler)),
        work_(handler_, io_ex) {}

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&,
                          std::size_t) {
    auto* o = static_cast<Op*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(
        static_cast<ad::handler_work<Handler, IoExecutor>&&>(o->work_));
    // The handler leaves the operation's memory before the upcall, which may
    // start the next receive in it.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                         o->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  [[no_unique_address]] ad::handler_work<Handler, IoExecutor> work_;
};

struct Initiation {
  template <class Handler>
  void operator()(Handler&& handler, Reactor* reactor, bool by_events,
                  asio::ip::tcp::socket* socket, asio::mutable_buffer buffer, Arrived* into) const {
    using Decayed = std::decay_t<Handler>;
    using Native = asio::io_context::executor_type;
    const asio::ip::tcp::socket::executor_type io_ex = socket->get_executor();
    // A handler with no executor of its own on a socket of an io_context
    // (a worker loop's): the operation keeps the context's own executor,
    // which tracks no work and takes no room, instead of a type-erased one
    // that is empty here but as large as any. An idle connection holds
    // this operation for as long as it waits.
    if constexpr (std::is_same_v<asio::associated_executor_t<Decayed, Native>, Native>) {
      if (const Native* native = io_ex.template target<Native>()) {
        start<Native>(handler, reactor, by_events, socket, buffer, into, *native);
        return;
      }
    }
    start<asio::ip::tcp::socket::executor_type>(handler, reactor, by_events, socket, buffer, into,
                                                io_ex);
  }

 private:
  template <class IoExecutor, class Handler>
  static void start(Handler& handler, Reactor* reactor, bool by_events,
                    asio::ip::tcp::socket* socket, asio::mutable_buffer buffer, Arrived* into,
                    const IoExecutor& io_ex) {
    using Decayed = std::decay_t<Handler>;
    Implementation& impl = SocketAccess::implementation(*socket);
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);

    using Operation = Op<Decayed, IoExecutor>;
    typename Operation::ptr p = {asio::detail::addressof(handler),
                                 Operation::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Operation(impl.socket_, buffer, into, by_events ? impl.reactor_data_ : nullptr,
                              handler, io_ex);
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<Cancellation>(reactor, &impl.reactor_data_, impl.socket_);
    }
    Operation* op = p.p;
    p.v = p.p = nullptr;
    // As the socket service starts its own operations: the descriptor is
    // made non-blocking first, and an empty read completes at once.
    if (buffer.size() == 0 ||
        (!(impl.state_ & ad::socket_ops::non_blocking) &&
         !ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_))) {
      reactor->post_immediate_completion(op, is_continuation);
      return;
    }
    reactor->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op, is_continuation,
                      true);
  }
};

}  // namespace drained_receive_detail
#endif

// Receives on one connection's socket. Made once per connection, on a
// socket that is open and registered with its reactor: it asks epoll to
// report the peer's end of stream too (on a context one thread runs) or
// turns TCP_INQ on (elsewhere), and looks up its context's reactor (a
// lookup takes the context's service registry lock).
class DrainedReceiver {
 public:
  DrainedReceiver() = default;
  explicit DrainedReceiver(boost::asio::ip::tcp::socket& socket) {
#if defined(QOR_DRAINED_RECEIVE)
    namespace asio = boost::asio;
    namespace detail = drained_receive_detail;
    auto* reactor = &asio::use_service<detail::Reactor>(
        asio::query(socket.get_executor(), asio::execution::context));
    reactor_ = reinterpret_cast<std::uintptr_t>(reactor);
    if (!socket.is_open()) return;
    if (async::on_one_thread(socket.get_executor()) &&
        detail::watch_end_of_stream(*reactor,
                                    detail::SocketAccess::implementation(socket).reactor_data_,
                                    socket.native_handle())) {
      reactor_ |= kByEvents;
      return;
    }
    // Without it reads report no queued count, and none marks the socket
    // empty: the receive is then the socket's own.
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof(on));
#else
    (void)socket;
#endif
  }

  // Receives what has arrived on `socket` (the receiver's) into `buffer`
  // (at most its size), waiting for it when nothing has; completes with
  // (error_code, bytes) as `socket.async_receive(buffer, token)` does. The
  // buffer must outlive the operation.
  template <class Token>
  auto async_receive(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                     Token&& token) const {
#if defined(QOR_DRAINED_RECEIVE)
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        drained_receive_detail::Initiation{}, token, reactor(), by_events(), &socket, buffer,
        nullptr);
#else
    return socket.async_receive(buffer, static_cast<Token&&>(token));
#endif
  }

  // As async_receive, but the bytes (at most `max`, no more than
  // kMaxTaken) land in `into`, a block of exactly their size made when they
  // arrive: a connection that waits long for its next request holds no
  // buffer for it meanwhile. `into` must outlive the operation; it is
  // changed only when bytes arrive.
  template <class Token>
  auto async_take(boost::asio::ip::tcp::socket& socket, Arrived& into, std::size_t max,
                  Token&& token) const {
#if defined(QOR_DRAINED_RECEIVE)
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        drained_receive_detail::Initiation{}, token, reactor(), by_events(), &socket,
        boost::asio::mutable_buffer(nullptr, max), &into);
#else
    // Elsewhere: a wait for readiness, then a read that does not block.
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [&socket, &into, max, waited = false](auto& self, boost::system::error_code ec = {},
                                              std::size_t = 0) mutable {
          if (waited && !ec) {
            char scratch[kMaxTaken];
            const std::size_t n =
                socket.receive(asio::buffer(scratch, std::min(max, kMaxTaken)), 0, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
              if (!ec && n > 0) into.assign(scratch, n);
              self.complete(ec, ec ? 0 : n);
              return;
            }
          } else if (waited) {
            self.complete(ec, 0);
            return;
          }
          waited = true;
          socket.non_blocking(true, ec);
          socket.async_wait(asio::ip::tcp::socket::wait_read, std::move(self));
        },
        token, socket);
#endif
  }

 private:
#if defined(QOR_DRAINED_RECEIVE)
  // The reactor, and in its lowest bit whether reads go by the reported
  // events (a connection is held for every idle client: one word).
  static constexpr std::uintptr_t kByEvents = 1;
  drained_receive_detail::Reactor* reactor() const {
    return reinterpret_cast<drained_receive_detail::Reactor*>(reactor_ & ~kByEvents);
  }
  bool by_events() const { return (reactor_ & kByEvents) != 0; }
  std::uintptr_t reactor_ = 0;
#endif
};

}  // namespace qor::net::http1
