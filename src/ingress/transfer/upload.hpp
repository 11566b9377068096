#pragma once
// A multipart upload into the workspace of the user's agent environment:
// the body is read whole (at most 64 MiB, until the request's deadline),
// parsed, checked against the session and the configuration, and each file
// is written through the environment's exec daemon, one after another. One
// JSON answer reports every file; a file that fails never fails the request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ingress/accounts/guard.hpp"
#include "ingress/files/execd_ingress.hpp"
#include "ingress/pipeline/responses.hpp"

namespace qor::net::http1 {
class Exchange;
}  // namespace qor::net::http1

namespace qor::ingress::transfer {

struct Upload {
  std::string tenant;
  std::string environment_id;
  std::string workspace;  // normalised absolute directory
  std::string user_id;    // the business session's user
  std::string agent_type;
  std::shared_ptr<const files::ExecdIngress> ingress;
  std::chrono::steady_clock::time_point deadline;  // the request's
  // What no upload may write: the download signing secret file when the
  // template's secret lives there (whoever writes it can mint download
  // tokens), and a verified-asset registration under the asset root
  // ("<root>/<32 hex digits>.json": whoever writes one can forge an asset).
  // A file whose full path is one of them fails with "INVALID_PATH"; every
  // other path under the asset root, the root itself included, is written.
  std::optional<std::string> secret_file;
  std::optional<std::string> asset_root;

  // The answer of the whole upload (the request's body is read here).
  boost::asio::awaitable<pipeline::Reply> respond(net::http1::Exchange& exchange,
                                                  std::string content_type) const;
};

// respond raced against the business session: when the session ends first
// the upload is dropped where it waits (body read or a write in flight) and
// the answer is 401 "SESSION_ENDED".
boost::asio::awaitable<pipeline::Reply> upload_while_signed_in(const Upload& upload,
                                                               net::http1::Exchange& exchange,
                                                               std::string content_type,
                                                               const accounts::SessionGuard& guard);

}  // namespace qor::ingress::transfer
