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
  // Where no upload may write: the download signing secret file (whoever
  // writes it can mint download tokens) and the directory of verified-asset
  // registrations (whoever writes there can forge one). A file whose full
  // path is the one or lies in the other fails with "INVALID_PATH".
  std::string secret_file;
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
