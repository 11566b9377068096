#include "ingress/transfer/download_runtime.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <limits>

#include "async/cancelled.hpp"
#include "async/race.hpp"
#include "core/unicode.hpp"
#include "ingress/files/query.hpp"
#include "ingress/transfer/upload_form.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"

namespace qor::ingress::transfer {
namespace {

namespace asio = boost::asio;
using files::ReadError;

using Admitted = std::expected<CheckedDownload, AdmissionError>;
using Bytes = std::expected<std::string, AdmissionError>;

std::unexpected<AdmissionError> read_failure(ReadError e) {
  return std::unexpected(AdmissionError{e});
}
std::unexpected<AdmissionError> token_failure(TokenError e) {
  return std::unexpected(AdmissionError{e});
}

// The clock, the time's validity and the expiry, as a read sees them.
std::expected<void, AdmissionError> check_time(const CheckedDownload& download) {
  const auto now = unix_seconds();
  if (!now) return read_failure(now.error());
  if (!std::isfinite(*now) || *now < 0) {
    return token_failure(TokenError::invalid("invalid current time"));
  }
  if (download.expiry) {
    const bool expired = download.verified ? *now > *download.expiry
                                           : std::trunc(*now) > std::trunc(*download.expiry);
    if (expired) return token_failure(TokenError{TokenError::Kind::Expired, {}});
  }
  return {};
}

net::http1::ResponseHead head_of(const Reply& reply) {
  net::http1::ResponseHead head;
  head.result(reply.status);
  for (const auto& [name, value] : reply.headers) head.insert(name, value);
  return head;
}

constexpr std::string_view kLogTarget = "qor::ingress::transfer";

// Why a body stopped short of its announced length, once its head was out.
struct Cut {
  std::string cause;
  bool client_gone = false;  // the client's side failed, not the environment's
};

// A body cut after its head, logged once: the environment's, the session's
// or the process's side at WARN (the user gets a broken file), the client's
// own leaving at DEBUG.
void log_cut(const Cut& cut, const CheckedDownload& download, std::uint64_t sent,
             std::uint64_t planned) {
  if (cut.client_gone) {
    QOR_DEBUG(kLogTarget, "download interrupted", {"path", download.path}, {"cause", cut.cause},
              {"sent_bytes", sent}, {"planned_bytes", planned});
    return;
  }
  QOR_WARN(kLogTarget, "download interrupted", {"path", download.path}, {"cause", cut.cause},
           {"sent_bytes", sent}, {"planned_bytes", planned});
}

constexpr std::string_view kSessionEnded = "business session ended";
// The server aborts a connection (cancelling its task and closing its
// socket) only when it stops: a body cut that way was cut by the shutdown,
// whatever the failed write or read says.
constexpr std::string_view kShutdown = "shutdown";

using async::cancelled;

// What a cut body's end looked like from inside: the failure seen (or the
// exception an await threw once cancelled), whether the task was cancelled
// by then, and whether the business session had ended on its own. The
// cancellation and the session's end come first: they make the write or
// read fail, and that failure is not the cause.
Cut cause_of(Cut seen, bool was_cancelled, bool session_ended) {
  if (session_ended) return Cut{std::string(kSessionEnded), false};
  if (was_cancelled) return Cut{std::string(kShutdown), false};
  return seen;
}

// Writes `bytes` to the client after the work already queued on this
// executor has run. Beside the next chunk's first relay request, which is
// queued and sent at the end of the loop's round, an immediate write of 64
// KiB would hold that request back for the whole copy into the kernel; put
// after it, the write runs while the exec daemon answers.
asio::awaitable<net::http1::ErrorCode> write_after_queued(net::http1::Exchange& exchange,
                                                          std::string_view bytes) {
  const auto executor = co_await asio::this_coro::executor;
  auto yielding = asio::post(executor, asio::use_awaitable);
  co_await std::move(yielding);
  auto writing = exchange.write_chunk(bytes);
  co_return co_await std::move(writing);
}

// The body after the first chunk, one admitted chunk at a time, from `next`
// (advanced as chunks go out) to `end`; true when all of it went out. One
// chunk ahead: while chunk n is written to the client, chunk n+1 is admitted
// and read, so a chunk's relay round trips overlap the previous chunk's
// write instead of following it. Each chunk is still admitted before it is
// read and goes out only after the one before it; at most two chunks are
// held (the one being written and the one being read). A failed admission or
// read of chunk n+1 ends the body after chunk n, as it would have without
// the overlap; a failed write waits for the read in flight and then ends it.
// Runs inside the session race (async::first_of), on that race's strand, so
// the two branches of each overlap never run at once. A body cut short is
// logged here, at the moment it stops and before anything else is awaited:
// once the task is cancelled every further await throws, and the race this
// runs in may wait a while for the session watch to end.
asio::awaitable<bool> stream_rest(const Download& download, const Reader& reader,
                                  const CheckedDownload& reference, std::uint64_t start,
                                  std::uint64_t& next, std::uint64_t end,
                                  net::http1::Exchange& exchange, const bool& session_ended) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Cut> cut;
  const auto length_at = [end](std::uint64_t at) { return std::min(end - at, kChunkBytes); };
  try {
    if (next < end) {
      auto bytes = co_await download.chunk(reader, reference, next, length_at(next));
      while (!cut) {
        if (!bytes) {
          cut = Cut{bytes.error().display(), false};
          break;
        }
        const std::uint64_t after = next + bytes->size();
        if (after >= end) {
          if (auto ec = co_await exchange.write_chunk(*bytes); ec) {
            cut = Cut{ec.message(), true};
            break;
          }
          next = after;
          break;
        }
        // Named before the await: g++ 12 may destroy temporaries of a
        // co_await expression twice.
        auto fetch = download.chunk(reader, reference, after, length_at(after));
        auto write = write_after_queued(exchange, *bytes);
        auto overlap = std::move(fetch) && std::move(write);
        auto both = co_await std::move(overlap);
        if (auto ec = std::get<1>(both); ec) {
          cut = Cut{ec.message(), true};
          break;
        }
        next = after;
        bytes = std::move(std::get<0>(both));
      }
    }
  } catch (const boost::system::system_error& e) {
    cut = Cut{e.code().message(), false};
  }
  if (!cut) co_return true;
  const auto state = co_await asio::this_coro::cancellation_state;
  log_cut(cause_of(std::move(*cut), cancelled(state), session_ended), reference, next - start,
          end - start);
  co_return false;
}

// Completes when the business session has ended or when cancelled (with no
// guard only when cancelled); `ended` then says which: the watch stopping is
// no end of the session.
asio::awaitable<bool> session_end(const accounts::SessionGuard* guard, bool& ended) {
  if (guard == nullptr) {
    asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }
  const bool session_over = co_await guard->watch_ended();
  ended = session_over;
  co_return session_over;
}

}  // namespace

std::expected<double, ReadError> unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(ReadError::Clock);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

asio::awaitable<Admitted> Reader::authorize(const DownloadConfig& config, std::string token,
                                            std::optional<std::string> session) const {
  if (Clock::now() >= deadline_) co_return read_failure(ReadError::Timeout);
  std::optional<std::string> secret_bytes;
  if (const auto* file = std::get_if<SecretFile>(&config.secret)) {
    auto read = co_await files_.read_file(file->path, kMaxSecretBytes);
    if (!read) co_return read_failure(read.error());
    secret_bytes = std::move(*read);
  }
  auto verifier = DownloadVerifier::from_config(config.secret, secret_bytes);
  secret_bytes.reset();
  if (!verifier) co_return token_failure(verifier.error());
  auto now = unix_seconds();
  if (!now) co_return read_failure(now.error());
  auto signed_download = verifier->verify(token, session, *now);
  if (!signed_download) co_return token_failure(signed_download.error());

  auto registration_path = signed_download->registration_path(config.asset_root);
  if (!registration_path) co_return token_failure(registration_path.error());
  std::optional<std::string> registration;
  if (*registration_path) {
    auto read = co_await files_.read_file(**registration_path, kMaxRegistrationBytes);
    if (!read) co_return read_failure(read.error());
    registration = std::move(*read);
  }
  auto info = co_await files_.metadata(signed_download->path);
  if (!info) co_return read_failure(info.error());
  if (Clock::now() >= deadline_) co_return read_failure(ReadError::Timeout);
  now = unix_seconds();
  if (!now) co_return read_failure(now.error());
  auto checked = signed_download->check_file(config.asset_root, registration, *now, info->size,
                                             info->regular_file);
  if (!checked) co_return token_failure(checked.error());
  co_return std::move(*checked);
}

asio::awaitable<Bytes> Reader::read_range(const CheckedDownload& download, std::uint64_t offset,
                                          std::uint64_t length) const {
  if (length < 1 || length > kChunkBytes ||
      offset > std::numeric_limits<std::uint64_t>::max() - length ||
      offset + length > download.size) {
    co_return read_failure(ReadError::InvalidRange);
  }
  if (auto ok = check_time(download); !ok) co_return std::unexpected(ok.error());
  std::string target = "/download?";
  files::append_query_pair(target, "path", download.path);
  files::append_query_pair(target, "type", "file");
  auto bytes = co_await files_.read(
      "GET", std::move(target), {},
      files::ByteRange{.first = offset, .last = offset + length - 1, .total = download.size},
      static_cast<std::size_t>(length));
  if (!bytes) co_return read_failure(bytes.error());
  if (auto ok = check_time(download); !ok) co_return std::unexpected(ok.error());
  if (bytes->size() != length) co_return read_failure(ReadError::Protocol);
  co_return std::move(*bytes);
}

std::expected<Reader, ReadError> Download::reader() const {
  auto files = files::Files::make(ingress, deadline, tenant, environment_id);
  if (!files) return std::unexpected(files.error());
  return Reader(std::move(*files), deadline);
}

asio::awaitable<Admitted> Download::admit_chunk(const Reader& reader,
                                                const CheckedDownload& reference) const {
  auto fresh = co_await reader.authorize(config, token, session);
  if (!fresh) co_return fresh;
  if (fresh->path != reference.path || fresh->name != reference.name ||
      fresh->size != reference.size) {
    co_return token_failure(TokenError{TokenError::Kind::File, {}});
  }
  co_return fresh;
}

asio::awaitable<Bytes> Download::chunk(const Reader& reader, const CheckedDownload& reference,
                                       std::uint64_t offset, std::uint64_t length) const {
  auto fresh = co_await admit_chunk(reader, reference);
  if (!fresh) co_return std::unexpected(fresh.error());
  co_return co_await reader.read_range(*fresh, offset, length);
}

asio::awaitable<std::expected<Download::Prepared, HttpError>> Download::prepare(
    std::string_view method, std::span<const std::string_view> range_values,
    bool inline_display) const {
  if (method != "GET" && method != "HEAD") co_return std::unexpected(HttpError::method());
  if (auto shape = token_shape(token); !shape)
    co_return std::unexpected(HttpError::of(shape.error()));
  auto reader = this->reader();
  if (!reader) co_return std::unexpected(HttpError::of(reader.error()));
  auto reference = co_await reader->authorize(config, token, session);
  if (!reference) co_return std::unexpected(HttpError::of(reference.error()));
  auto plan = ResponsePlan::make(*reference, method, range_values, inline_display);
  if (!plan) co_return std::unexpected(plan.error());
  Prepared out{.plan = std::move(*plan),
               .reader = std::move(*reader),
               .reference = std::move(*reference),
               .first = {}};
  if (out.plan.no_body) co_return out;
  // The first chunk is read before any header goes out, so its failure is
  // still answered with its own status.
  const auto length = std::min(out.plan.length, kChunkBytes);
  auto first = co_await chunk(*out.reader, out.reference, out.plan.start, length);
  if (!first) co_return std::unexpected(HttpError::of(first.error()));
  out.first = std::move(*first);
  co_return out;
}

asio::awaitable<Reply> Download::respond(std::string_view method,
                                         std::span<const std::string_view> range_values,
                                         bool inline_display, net::http1::Exchange& exchange,
                                         const accounts::SessionGuard* guard) const {
  Download self = *this;
  self.token = std::string(core::unicode::trim(token));

  // The session is watched from the start: over the authorisation and the
  // first read, and over the admission that lets the first chunk out. A
  // session that ends before any byte of the answer went out gets the
  // answer an upload gets then (401 "SESSION_ENDED"); the reads stop.
  using Ready = std::expected<Prepared, HttpError>;
  auto readying = [&]() -> asio::awaitable<Ready> {
    auto prepared = co_await self.prepare(method, range_values, inline_display);
    if (!prepared || prepared->plan.no_body) co_return prepared;
    // The first chunk is admitted again before it goes out with the head.
    auto again = co_await self.admit_chunk(*prepared->reader, prepared->reference);
    if (!again) co_return std::unexpected(HttpError::of(again.error()));
    co_return prepared;
  };
  bool ended_early = false;
  auto ready_or_ended = co_await async::first_of(readying(), session_end(guard, ended_early));
  if (ready_or_ended.index() == 1) {
    // Aborted with its connection (the server stopping): nothing more can
    // be written, and the session did not end.
    if (!ended_early) throw boost::system::system_error(asio::error::operation_aborted);
    QOR_INFO(kLogTarget, "download refused: business session ended");
    Reply ended = error(401, "SESSION_ENDED");
    ended.headers.emplace_back("content-length", std::to_string(ended.body.size()));
    ended.answered = true;
    const auto head = head_of(ended);
    const std::string body = method == "HEAD" ? std::string() : ended.body;
    ended.body.clear();
    auto ec = co_await exchange.relay_head(head, body, true);
    (void)ec;  // a failed write ends the connection; nothing more to do
    co_return ended;
  }
  auto prepared = std::get<0>(std::move(ready_or_ended));

  // Every answer is written here with its headers exactly as planned (a
  // HEAD answer keeps the length a GET would get).
  Reply sent = prepared ? prepared->plan.response({}) : prepared.error().response();
  sent.answered = true;
  const auto head = head_of(sent);
  if (!prepared || prepared->plan.no_body) {
    const std::string body = method == "HEAD" ? std::string() : std::move(sent.body);
    sent.body.clear();
    auto ec = co_await exchange.relay_head(head, body, true);
    (void)ec;  // a failed write ends the connection; nothing more to do
    co_return sent;
  }

  // From here on a failure can only cut the body short, which closes the
  // connection so the client sees the transfer cut off.
  auto& p = *prepared;
  const bool whole = p.first.size() == p.plan.length;
  const std::uint64_t end = p.plan.start + p.plan.length;
  if (auto ec = co_await exchange.relay_head(head, p.first, whole); ec) {
    // Cut with the head or the first chunk.
    const auto state = co_await asio::this_coro::cancellation_state;
    log_cut(cause_of(Cut{ec.message(), true}, cancelled(state), false), p.reference, 0,
            p.plan.length);
    co_return sent;
  }
  if (whole) co_return sent;
  std::uint64_t next = p.plan.start + p.first.size();
  p.first = std::string();
  // Each cut is logged once, by the body's own branch, with what cut it
  // (see stream_rest).
  bool session_ended = false;
  auto rest = co_await async::first_of(
      stream_rest(self, *p.reader, p.reference, p.plan.start, next, end, exchange, session_ended),
      session_end(guard, session_ended));
  (void)rest;
  // An aborted connection takes no more writes.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return sent;
  auto ec = co_await exchange.finish_chunks();
  (void)ec;
  co_return sent;
}

}  // namespace qor::ingress::transfer
