#pragma once
// The question asked before the ingress touches an environment's files
// through its exec daemon: does this environment belong to this tenant, and
// is it in a state that may be touched? Two answers exist: a remote
// environment API over HTTP(S) (HttpDirectory) and, when the ingress runs
// inside the API server, the API server's own environment service.
//
// Implementations are shared (std::shared_ptr) across every ingress task and
// must be safe to call from any thread, concurrently.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "ingress/files/read_error.hpp"

namespace qor::ingress::files {

using AuthorizeResult = std::expected<void, ReadError>;

class EnvironmentDirectory {
 public:
  virtual ~EnvironmentDirectory() = default;

  // Nothing when `tenant_id` may read and write files of `environment_id`;
  // otherwise Identity (a blank tenant or environment id), NotFound (unknown,
  // or another tenant's), Runtime (not in a usable state, or the directory
  // cannot tell), Protocol or TooLarge (an answer that cannot be read).
  // Arguments are taken by value: the coroutine owns them.
  virtual boost::asio::awaitable<AuthorizeResult> authorize(std::string tenant_id,
                                                            std::string environment_id) const = 0;
};

}  // namespace qor::ingress::files
