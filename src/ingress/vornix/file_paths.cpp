// The two file paths of the entry point: an upload into the caller's
// workspace and a download under a signed token. Not served by this build:
// both answer 501 "UNSUPPORTED" once the caller's session and scope are known.

#include "ingress/vornix/entrypoint.hpp"

namespace qor::ingress::vornix {

namespace asio = boost::asio;

asio::awaitable<Reply> VornixApi::download(const upstream::Upstream&, upstream::RequestCall&,
                                           const accounts::Principal&,
                                           const ::qor::agent::Scope&) const {
  co_return error(501, "UNSUPPORTED");
}

asio::awaitable<Reply> VornixApi::upload(const upstream::Upstream&, upstream::RequestCall&,
                                         const accounts::Principal&,
                                         const ::qor::agent::Scope&) const {
  co_return error(501, "UNSUPPORTED");
}

}  // namespace qor::ingress::vornix
