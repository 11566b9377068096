#include "net/http1/drained_receive.hpp"

#if defined(QOR_DRAINED_RECEIVE)
#include <sys/epoll.h>

#include "base/socket_calls.hpp"

namespace qor::net::http1::drained_receive_detail {
namespace {

// The reactor keeps what is read here private. An explicit instantiation
// may name private members (access is not checked in its template
// arguments), and a friend it defines hands the member pointer out. It
// lives in this one file: a program holds each such instantiation once.
template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};

struct EpollDescriptor {
  using type = int Reactor::*;
  friend type reach(EpollDescriptor);
};
struct DescriptorLock {
  using type = ad::conditionally_enabled_mutex Reactor::descriptor_state::*;
  friend type reach(DescriptorLock);
};
struct RegisteredEvents {
  using type = std::uint32_t Reactor::descriptor_state::*;
  friend type reach(RegisteredEvents);
};
// The events epoll last reported for a descriptor, which the reactor hands
// to the descriptor's own operation as its result.
struct ReportedEvents {
  using type = unsigned int ad::scheduler_operation::*;
  friend type reach(ReportedEvents);
};

template struct Reach<EpollDescriptor, &Reactor::epoll_fd_>;
template struct Reach<DescriptorLock, &Reactor::descriptor_state::mutex_>;
template struct Reach<RegisteredEvents, &Reactor::descriptor_state::registered_events_>;
template struct Reach<ReportedEvents, &ad::scheduler_operation::task_result_>;

// The descriptor's state is an operation of the reactor's (through a base
// it keeps private, which an explicit cast may still name).
unsigned int reported_events(Reactor::descriptor_state* state) {
  return ((ad::scheduler_operation*)state)->*reach(ReportedEvents{});
}

// Any of these in the last report: the read may have stopped short of an
// end of stream or of urgent data, or the socket failed.
constexpr unsigned int kMoreBehind = EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR;

}  // namespace

bool watch_end_of_stream(Reactor& reactor, Reactor::per_descriptor_data state, int socket) {
  if (state == nullptr) return false;
  ad::conditionally_enabled_mutex::scoped_lock lock(state->*reach(DescriptorLock{}));
  std::uint32_t& registered = state->*reach(RegisteredEvents{});
  // Not watched by epoll at all: the reactor's own operations say so.
  if (registered == 0) return false;
  if ((registered & EPOLLRDHUP) != 0) return true;
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = state;
  if (::epoll_ctl(reactor.*reach(EpollDescriptor{}), EPOLL_CTL_MOD, socket, &event) != 0) {
    return false;
  }
  // Kept in step: the reactor's own change of the registration (for a
  // write that waits) starts from these events.
  registered = event.events;
  return true;
}

bool OpBase::kept(OpBase* o, ssize_t n, std::optional<status>& ended) {
  if (n < 0) {
    if (errno == EINTR) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ended = not_done;
      return true;
    }
    o->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
    o->bytes_transferred_ = 0;
    ended = done;
    return true;
  }
  o->bytes_transferred_ = static_cast<std::size_t>(n);
  if (n == 0) {
    o->ec_ = asio::error::eof;
    ended = done_and_exhausted;
  }
  return true;
}

ad::reactor_op::status OpBase::receive(OpBase* o, asio::mutable_buffer buffer) {
  if (o->reported_by_ == nullptr) return receive_counting(o, buffer);
  for (;;) {
    const ssize_t n = base::socket_receive(o->socket_, buffer.data(), buffer.size(), 0);
    std::optional<status> ended;
    if (!kept(o, n, ended)) continue;
    if (ended) return *ended;
    // Fewer bytes than asked: the receive queue was empty when the read
    // ended, unless an end of stream or urgent data waits behind them,
    // which the last report would tell (see the header).
    if (static_cast<std::size_t>(n) < buffer.size() &&
        (reported_events(o->reported_by_) & kMoreBehind) == 0) {
      return done_and_exhausted;
    }
    return done;
  }
}

ad::reactor_op::status OpBase::receive_counting(OpBase* o, asio::mutable_buffer buffer) {
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(o->socket_, &message, 0);
    std::optional<status> ended;
    if (!kept(o, n, ended)) continue;
    if (ended) return *ended;
    // Bytes (or the end of stream) still queued: not empty.
    int queued = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        std::memcpy(&queued, CMSG_DATA(c), sizeof(int));
      }
    }
    return queued == 0 ? done_and_exhausted : done;
  }
}

}  // namespace qor::net::http1::drained_receive_detail
#endif
