#pragma once
// A multipart upload into the workspace of the user's agent environment:
// the body is read whole (at most 64 MiB, until the request's deadline),
// parsed, checked against the session and the configuration, and each file
// is written through the environment's exec daemon, one after another,
// straight from the body. One JSON answer reports every file; a file that
// fails never fails the request.
//
// The bodies of all uploads in flight share one memory budget
// (async::ByteBudget): a body holds what it has received and at most one
// read more, never the length it declared. A user's new body waits while
// the user's bodies in progress could not all finish within an equal part
// of the memory among the users holding or waiting; a read waits while it
// does not fit, and while another user waits and this user holds more than
// its part. When memory runs short, a body of the user who holds most beyond
// its part gives way (at once for a user within its part, after
// kUploadHoldBound for any other): it is answered 503 "UPLOAD_BUSY" with
// "retry-after", and logged with the bound. At most
// ByteBudget::kWaitingPerOwner of one user's bodies wait, and the next, like
// one that cannot go on before the request's deadline, gets the same answer.
// One whose client sends less than kUploadMinBytes in a
// kUploadRateWindowSeconds window of reading, or that is still being read at
// the request's deadline, is answered 400 "INVALID_MULTIPART" (the answer to
// a body that cannot be read), logged with its cause, and gives back what it
// held. One whose connection is aborted (the server stopping) is answered
// nothing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/byte_budget.hpp"
#include "ingress/accounts/guard.hpp"
#include "ingress/files/execd_ingress.hpp"
#include "ingress/pipeline/responses.hpp"

namespace qor::net::http1 {
class Exchange;
}  // namespace qor::net::http1

namespace qor::ingress::transfer {

// The default of what the bodies of all uploads in flight may hold together.
inline constexpr std::uint64_t kDefaultUploadMemoryBytes = 268435456;  // 256 MiB
// The seconds "retry-after" gives a client that found the budget taken.
inline constexpr int kUploadBusyRetrySeconds = 10;
// The least a body must bring in each window of time spent waiting for its
// client (time spent waiting for memory does not count): about 820 bytes a
// second, which any working link passes, while a window long enough for a
// retransmission or two. Without it a client that declares much, sends a
// little and then a byte now and then would keep what it sent until the
// request's deadline. The last window of a body asks only for what is left
// of it.
inline constexpr int kUploadRateWindowSeconds = 10;
inline constexpr std::chrono::seconds kUploadRateWindow{kUploadRateWindowSeconds};
inline constexpr std::uint64_t kUploadMinBytes = 8192;
// How long a body may wait for memory before whoever holds most gives way
// (a user within its part makes a user beyond theirs give way at once): so
// long, at most, does a user keep what it holds beyond its part while
// another user waits, whatever rate it sends at, and so long does a
// standstill of bodies that all wait for each other last. Above the time an
// honest body beyond its part needs to finish on a working link once others
// arrive, far below the request's deadline. A constant: it does not depend
// on the deployment.
inline constexpr int kUploadHoldBoundSeconds = 5;
inline constexpr std::chrono::seconds kUploadHoldBound{kUploadHoldBoundSeconds};

struct Upload {
  std::string tenant;
  std::string environment_id;
  std::string workspace;  // normalised absolute directory
  std::string user_id;    // the business session's user
  std::string agent_type;
  std::shared_ptr<const files::ExecdIngress> ingress;
  std::chrono::steady_clock::time_point deadline;  // the request's
  // The body's length as the request head declared it (Content-Length),
  // when it did; at most 64 MiB (the entry refuses more).
  std::optional<std::uint64_t> declared_length;
  // The memory budget of all uploads in flight; none: unbounded.
  std::shared_ptr<async::ByteBudget> memory;
  // What no upload may write: the download signing secret file when the
  // template's secret lives there (whoever writes it can mint download
  // tokens), and a verified-asset registration under the asset root
  // ("<root>/<32 hex digits>.json": whoever writes one can forge an asset).
  // A file whose full path is one of them fails with "INVALID_PATH"; every
  // other path under the asset root, the root itself included, is written.
  std::optional<std::string> secret_file;
  std::optional<std::string> asset_root;

  // The answer of the whole upload (the request's body is read here).
  // Throws operation_aborted when the connection was aborted (the server
  // stopping) while the body was read: nothing is answered then.
  boost::asio::awaitable<pipeline::Reply> respond(net::http1::Exchange& exchange,
                                                  std::string content_type) const;
  // respond, setting `aborted` instead of throwing (its answer is then
  // none to send).
  boost::asio::awaitable<pipeline::Reply> respond(net::http1::Exchange& exchange,
                                                  std::string content_type, bool& aborted) const;
};

// respond raced against the business session: when the session ends first
// the upload is dropped where it waits (body read or a write in flight) and
// the answer is 401 "SESSION_ENDED".
boost::asio::awaitable<pipeline::Reply> upload_while_signed_in(const Upload& upload,
                                                               net::http1::Exchange& exchange,
                                                               std::string content_type,
                                                               const accounts::SessionGuard& guard);

}  // namespace qor::ingress::transfer
