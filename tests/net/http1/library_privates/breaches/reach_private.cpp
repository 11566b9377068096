// Names the reactor's private epoll descriptor through an explicit
// instantiation, where access is not checked.
#include <boost/asio/detail/epoll_reactor.hpp>

namespace {
template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};
struct EpollDescriptor {
  using type = int boost::asio::detail::epoll_reactor::*;
  friend type reach(EpollDescriptor);
};
template struct Reach<EpollDescriptor, &boost::asio::detail::epoll_reactor::epoll_fd_>;
}  // namespace
