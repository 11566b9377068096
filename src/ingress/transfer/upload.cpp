#include "ingress/transfer/upload.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "async/cancelled.hpp"
#include "async/deadline.hpp"
#include "async/race.hpp"
#include "ingress/files/files.hpp"
#include "ingress/transfer/download_token.hpp"
#include "ingress/transfer/multipart.hpp"
#include "ingress/transfer/upload_form.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"

namespace qor::ingress::transfer {
namespace {

namespace asio = boost::asio;
using files::ReadError;

// Whether `path` names a verified-asset registration under `root`: the
// root, "/", 32 lowercase hexadecimal digits and ".json" (the only names the
// download reads there). Both are normalised.
bool registration_file(std::string_view path, std::string_view root) {
  constexpr std::string_view kSuffix = ".json";
  constexpr std::size_t kIdDigits = 32;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root) || path.size() != root.size() + 1 + kIdDigits + kSuffix.size() ||
      path[root.size()] != '/' || !path.ends_with(kSuffix)) {
    return false;
  }
  const auto id = path.substr(root.size() + 1, kIdDigits);
  return std::ranges::all_of(
      id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

nlohmann::json failure(std::string_view code, std::string_view filename) {
  return nlohmann::json{{"error", code}, {"filename", filename}};
}

// The answer when the memory budget could not be had in time.
pipeline::Reply busy() {
  auto reply = error(503, "UPLOAD_BUSY");
  reply.headers.emplace_back("retry-after", std::to_string(kUploadBusyRetrySeconds));
  return reply;
}

constexpr std::string_view kUploadLog = "qor::ingress::transfer";

// Busy: no memory before the deadline, or the user already has as many
// bodies waiting as may wait. Aborted: the connection was aborted (the
// server stopping) while the body was read: nothing can be answered.
enum class BodyRead : std::uint8_t { Whole, TooLarge, Unreadable, Busy, Aborted };

// The progress a body's client owes: at least `min_bytes` (or the rest of
// the body, when less is left) in each window of `length` of reading.
class Window {
 public:
  using Clock = std::chrono::steady_clock;
  Window(Clock::duration length, std::uint64_t min_bytes, std::uint64_t declared,
         std::uint64_t received)
      : length_(length), min_bytes_(min_bytes), declared_(declared) {
    restart(received);
  }
  Clock::time_point ends() const { return started_ + length_; }
  void paused(Clock::duration waited) { started_ += waited; }
  // The body now holds `received` bytes in all.
  void brought(std::uint64_t received) {
    if (received - first_ >= owed_) restart(received);
  }
  std::uint64_t in_window(std::uint64_t received) const { return received - first_; }

 private:
  void restart(std::uint64_t received) {
    started_ = Clock::now();
    first_ = received;
    owed_ = std::min(min_bytes_, declared_ - received);
  }
  Clock::duration length_;
  std::uint64_t min_bytes_;
  std::uint64_t declared_;
  Clock::time_point started_{};
  std::uint64_t first_ = 0;
  std::uint64_t owed_ = 0;
};

// The windows a body's client is held to: the minimum rate always, and the
// shared rate while the body's user holds more than an equal part of the
// upload memory and another user waits for it (from the first read that
// finds it so, until one finds it no longer so). Time spent waiting for
// memory moves both on, since the client could not send meanwhile.
class RateWindows {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindows(std::uint64_t declared, std::uint64_t received)
      : declared_(declared), minimum_(kUploadRateWindow, kUploadMinBytes, declared, received) {}
  Clock::time_point ends() const {
    return shared_ ? std::min(minimum_.ends(), shared_->ends()) : minimum_.ends();
  }
  void paused(Clock::duration waited) {
    minimum_.paused(waited);
    if (shared_) shared_->paused(waited);
  }
  void brought(std::uint64_t received) {
    minimum_.brought(received);
    if (shared_) shared_->brought(received);
  }
  void pressed(bool now, std::uint64_t received) {
    if (!now) {
      shared_.reset();
    } else if (!shared_) {
      shared_.emplace(kUploadSharedRateWindow, kUploadSharedMinBytes, declared_, received);
    }
  }
  // The window that ran out by `now`, if one did: the shared one first.
  const Window* ran_out(Clock::time_point now, bool& shared) const {
    shared = shared_ && now >= shared_->ends();
    if (shared) return &*shared_;
    return now >= minimum_.ends() ? &minimum_ : nullptr;
  }

 private:
  std::uint64_t declared_;
  Window minimum_;
  std::optional<Window> shared_;
};

using async::cancelled;

// Whole seconds from `from` to now.
std::uint64_t seconds_since(std::chrono::steady_clock::time_point from) {
  const auto passed = std::chrono::steady_clock::now() - from;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(passed).count()));
}

// Takes the memory for a read of up to `room` bytes, waiting in the user's
// queue when it must: the bytes granted (0 when the declared length is
// held), or Busy. The first of the user's bodies to wait logs the wait, once
// for all of them until none of them waits.
asio::awaitable<std::expected<std::uint64_t, BodyRead>> take_memory(
    async::ByteBudget::Reader& reader, std::size_t room, std::size_t before, const Upload& upload,
    RateWindows& window) {
  using Result = std::expected<std::uint64_t, BodyRead>;
  if (const std::uint64_t granted = reader.try_reserve(room); granted > 0) co_return granted;
  auto queued = reader.enqueue(room);
  if (!queued) co_return Result(std::unexpect, BodyRead::Busy);
  if (!queued->waiting) co_return queued->granted;
  if (queued->owner_began_waiting) {
    const auto usage = upload.memory->usage();
    QOR_WARN(kUploadLog, "upload waiting for upload memory", {"user_id", upload.user_id},
             {"declared_length", reader.declared()}, {"received", before},
             {"user_held", reader.owner_held()}, {"user_reserved", reader.owner_reserved()},
             {"user_share", usage.share}, {"budget_bytes", usage.capacity},
             {"budget_held", usage.held}, {"budget_reserved", usage.reserved},
             {"bodies", usage.readers}, {"bodies_waiting", usage.waiting}, {"users", usage.owners},
             {"user_waiting_bound", async::ByteBudget::kWaitingPerOwner});
  }
  const auto wait_started = std::chrono::steady_clock::now();
  auto wait = reader.wait();
  auto waited = co_await async::before_deadline(std::move(wait), upload.deadline);
  if (!waited || !*waited) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return Result(std::unexpect, BodyRead::Aborted);
    QOR_INFO(kUploadLog, "upload memory not had before the deadline", {"user_id", upload.user_id},
             {"declared_length", reader.declared()}, {"received", before},
             {"waited_seconds", seconds_since(wait_started)});
    co_return Result(std::unexpect, BodyRead::Busy);
  }
  window.paused(std::chrono::steady_clock::now() - wait_started);
  co_return **waited;
}

// Reads the rest of the body into `body`, never past `declared` (the
// exchange's limit is the same; `body` is given room for that much before
// its first read): the buffer is never reallocated, so the body is held
// once. With a budget, each read
// first takes its bytes from it and gives back what the read did not fill,
// so the body holds what arrived and at most one read's worth more. A
// client that brings less than its rate windows ask ends the body; so does
// the request's deadline. Each such end is logged with its cause.
asio::awaitable<BodyRead> read_into(net::http1::Exchange& exchange, std::string& body,
                                    std::uint64_t declared, async::ByteBudget::Reader* reader,
                                    const Upload& upload) {
  constexpr std::size_t kStep = 64 * 1024;
  const auto began = std::chrono::steady_clock::now();
  RateWindows window(declared, body.size());
  // The read failed: the client's fault when a window passed first, the
  // deadline's when it passed, nobody's to answer when the connection was
  // aborted.
  const auto ended = [&](std::size_t received, bool aborted) {
    if (aborted) return BodyRead::Aborted;
    const auto now = std::chrono::steady_clock::now();
    bool shared = false;
    if (now >= upload.deadline) {
      QOR_INFO(kUploadLog, "upload body past its deadline", {"user_id", upload.user_id},
               {"received", received}, {"declared_length", declared},
               {"seconds", seconds_since(began)});
    } else if (const Window* passed = window.ran_out(now, shared)) {
      QOR_INFO(
          kUploadLog, "upload body too slow", {"user_id", upload.user_id}, {"received", received},
          {"received_in_window", passed->in_window(received)},
          {"window_seconds", shared ? kUploadSharedRateWindowSeconds : kUploadRateWindowSeconds},
          {"min_bytes", shared ? kUploadSharedMinBytes : kUploadMinBytes},
          {"bound", shared ? "shared rate" : "minimum rate"});
    }
    return BodyRead::Unreadable;
  };
  while (!exchange.body_done()) {
    const std::size_t before = body.size();
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, declared - before));
    if (room == 0) {
      // Full: only the body's end (or the limit's refusal) may follow.
      char probe = 0;
      exchange.set_body_deadline(std::min(upload.deadline, window.ends()));
      auto n = co_await exchange.read_some(std::span<char>(&probe, 1));
      if (!n) {
        if (n.error().kind == net::stream::StreamError::Kind::TooLarge)
          co_return BodyRead::TooLarge;
        const auto state = co_await asio::this_coro::cancellation_state;
        co_return ended(before, cancelled(state));
      }
      if (*n == 0) break;
      co_return BodyRead::TooLarge;
    }
    if (reader != nullptr) {
      auto taken = co_await take_memory(*reader, room, before, upload, window);
      if (!taken) co_return taken.error();
      // Nothing granted: the declared length is held, so the body is at
      // its end or longer than declared (the limit answers that).
      if (*taken > 0) room = static_cast<std::size_t>(*taken);
      window.pressed(reader->pressed(), before);
    }
    exchange.set_body_deadline(std::min(upload.deadline, window.ends()));
    if (body.capacity() < declared) body.reserve(static_cast<std::size_t>(declared));
    body.resize(before + room);
    auto n = co_await exchange.read_some(std::span<char>(body.data() + before, room));
    const std::size_t got = n ? *n : 0;
    body.resize(before + got);
    if (reader != nullptr) reader->received(got);
    if (!n) {
      if (n.error().kind == net::stream::StreamError::Kind::TooLarge) co_return BodyRead::TooLarge;
      const auto state = co_await asio::this_coro::cancellation_state;
      co_return ended(before, cancelled(state));
    }
    if (got == 0) break;
    window.brought(body.size());
  }
  co_return BodyRead::Whole;
}

}  // namespace

std::uint64_t upload_share(std::uint64_t budget) {
  return std::min(budget, std::max(budget / kUploadShareDivisor, kMaxUploadBytes));
}

asio::awaitable<pipeline::Reply> Upload::respond(net::http1::Exchange& exchange,
                                                 std::string content_type) const {
  bool aborted = false;
  auto answered = co_await respond(exchange, std::move(content_type), aborted);
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  co_return answered;
}

asio::awaitable<pipeline::Reply> Upload::respond(net::http1::Exchange& exchange,
                                                 std::string content_type, bool& aborted) const {
  const auto found = boundary(content_type);
  if (!found) co_return error(400, kInvalidMultipart);

  // The budget is joined before the body is read, and left after the body
  // is gone (the reader is declared before the body).
  const std::uint64_t declared =
      std::min(declared_length.value_or(kMaxUploadBytes), kMaxUploadBytes);
  std::optional<async::ByteBudget::Reader> reader;
  if (memory) {
    auto joined = memory->join(declared, user_id);
    if (!joined) co_return busy();
    reader.emplace(std::move(*joined));
  }
  exchange.set_body_limit(declared);
  // Its room is made once its memory is granted (read_into): a body that
  // waits, or is refused, maps none of it.
  std::string body;
  async::ByteBudget::Reader* const charged = reader ? &*reader : nullptr;
  const BodyRead outcome = co_await read_into(exchange, body, declared, charged, *this);
  switch (outcome) {
    case BodyRead::Whole:
      break;
    case BodyRead::TooLarge:
      co_return error(413, "PAYLOAD_TOO_LARGE");
    case BodyRead::Unreadable:
      co_return error(400, kInvalidMultipart);
    case BodyRead::Busy:
      co_return busy();
    case BodyRead::Aborted: {
      aborted = true;
      pipeline::Reply none;
      co_return none;
    }
  }
  // Whole: it holds what it will hold until the answer.
  if (reader) reader->complete();
  const auto form = parse_form(body, *found);
  if (!form) co_return error(400, form.error());
  if (form->user_id && !form->user_id->empty() && *form->user_id != user_id) {
    co_return error(403, "USER_MISMATCH");
  }
  if (form->agent_type && !form->agent_type->empty() && *form->agent_type != agent_type) {
    co_return error(400, "AGENT_TYPE_MISMATCH");
  }
  const auto directory = relative_directory(form->directory.value_or(std::string()));
  if (!directory) co_return error(400, "INVALID_PATH");
  auto access = files::Files::make(ingress, deadline, tenant, environment_id);
  if (!access) co_return error(403, "FORBIDDEN");

  std::string_view base = workspace;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto errors = nlohmann::json::array();
  auto written = nlohmann::json::array();
  for (const auto& file : form->files) {
    const auto name = safe_filename(file.filename);
    if (!name) {
      errors.push_back(failure("INVALID_PATH", file.filename));
      continue;
    }
    const std::string relative = directory->empty() ? *name : *directory + "/" + *name;
    std::string full = std::string(base) + "/" + relative;
    // The path the exec daemon will write, compared in its normalised form.
    const auto normalised = absolute_directory(full, "path");
    if (!normalised || (secret_file && *normalised == *secret_file) ||
        (asset_root && registration_file(*normalised, *asset_root))) {
      errors.push_back(failure("INVALID_PATH", file.filename));
      continue;
    }
    // Written from the body itself: the file is not copied out of it.
    auto count = co_await access->write_file(full, file.data);
    if (count && *count == file.data.size()) {
      written.push_back(nlohmann::json{{"filename", *name},
                                       {"mime_type", upload_media_type(*name)},
                                       {"path", std::move(full)},
                                       {"size_bytes", file.data.size()}});
    } else if (!count &&
               (count.error() == ReadError::NotFound || count.error() == ReadError::Revoked)) {
      errors.push_back(failure("NOT_FOUND", *name));
    } else {
      errors.push_back(failure("UPLOAD_FAILED", *name));
    }
  }
  nlohmann::json answer{{"errors", std::move(errors)}, {"files", std::move(written)}, {"ok", true}};
  auto response = json_response(200, std::move(answer));
  co_return response;
}

asio::awaitable<pipeline::Reply> upload_while_signed_in(const Upload& upload,
                                                        net::http1::Exchange& exchange,
                                                        std::string content_type,
                                                        const accounts::SessionGuard& guard) {
  const auto ended = [&]() -> asio::awaitable<bool> { co_return co_await guard.watch_ended(); };
  bool aborted = false;
  auto outcome =
      co_await async::first_of(upload.respond(exchange, std::move(content_type), aborted), ended());
  // Aborted with its connection (the server stopping), in the body's read
  // or in the session's watch: nothing more can be written, and the session
  // did not end. (The upload cancelled because the session ended first
  // says it was aborted too: only the winner's word counts.)
  if (outcome.index() == 0) {
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::get<0>(std::move(outcome));
  }
  if (!std::get<1>(outcome)) throw boost::system::system_error(asio::error::operation_aborted);
  co_return error(401, "SESSION_ENDED");
}

}  // namespace qor::ingress::transfer
