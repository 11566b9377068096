#include "ingress/transfer/upload.hpp"

#include <sys/mman.h>
#include <unistd.h>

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

// Busy: no memory before the deadline, the user already has as many
// bodies waiting as may wait, or the body was cut to make room for another.
// Aborted: the connection was aborted (the server stopping) while the body
// was read: nothing can be answered.
enum class BodyRead : std::uint8_t { Whole, TooLarge, Unreadable, Busy, Aborted };

// The progress a body's client owes: at least kUploadMinBytes (or the rest of
// the body, when less is left) in each kUploadRateWindow of reading. Time
// spent waiting for memory moves it on, since the client could not send
// meanwhile.
class Window {
 public:
  using Clock = std::chrono::steady_clock;
  Window(std::uint64_t declared, std::uint64_t received) : declared_(declared) {
    restart(received);
  }
  Clock::time_point ends() const { return started_ + kUploadRateWindow; }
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
    owed_ = std::min(kUploadMinBytes, declared_ - received);
  }
  std::uint64_t declared_;
  Clock::time_point started_{};
  std::uint64_t first_ = 0;
  std::uint64_t owed_ = 0;
};

// The body's bytes in one mapping of anonymous memory that grows by moving
// its pages (never by copying them): a page is taken only once a read writes
// to it, so the body holds what has arrived and at most the read in flight,
// never room for the length it declared. Its address space is at most
// twice what arrived.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }
  // Room for `bytes` in all; false when the system has no address space
  // left for it.
  bool make_room(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t next = std::max({bytes, capacity_ * 2, std::size_t{64} * 1024});
    next = (next + page - 1) / page * page;
    void* moved = data_ == nullptr ? ::mmap(nullptr, next, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : ::mremap(data_, capacity_, next, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data_ = static_cast<char*>(moved);
    capacity_ = next;
    return true;
  }
  char* end() { return data_ + size_; }
  void grew(std::size_t bytes) { size_ += bytes; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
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
    Window& window) {
  using Result = std::expected<std::uint64_t, BodyRead>;
  if (const std::uint64_t granted = reader.try_reserve(room); granted > 0) co_return granted;
  auto queued = reader.enqueue(room);
  if (!queued) co_return Result(std::unexpect, BodyRead::Busy);
  if (!queued->waiting) co_return queued->granted;
  if (queued->owner_began_waiting) {
    const auto usage = upload.memory->usage();
    QOR_WARN(kUploadLog, "upload waiting for upload memory", {"user_id", upload.user_id},
             {"declared_length", reader.declared()}, {"received", before},
             {"user_held", reader.owner_held()}, {"user_part", usage.part},
             {"budget_bytes", usage.capacity}, {"budget_held", usage.held},
             {"bodies", usage.readers}, {"bodies_waiting", usage.waiting}, {"users", usage.owners},
             {"user_waiting_bound", async::ByteBudget::kWaitingPerOwner});
  }
  const auto wait_started = std::chrono::steady_clock::now();
  auto wait = reader.wait();
  auto waited = co_await async::before_deadline(std::move(wait), upload.deadline);
  if (!waited || !*waited) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return Result(std::unexpect, BodyRead::Aborted);
    // A cut is logged by the reading's race (respond).
    if (waited && waited->error() == async::ByteBudget::Refusal::Cut) {
      co_return Result(std::unexpect, BodyRead::Busy);
    }
    QOR_INFO(kUploadLog, "upload memory not had before the deadline", {"user_id", upload.user_id},
             {"declared_length", reader.declared()}, {"received", before},
             {"waited_seconds", seconds_since(wait_started)});
    co_return Result(std::unexpect, BodyRead::Busy);
  }
  window.paused(std::chrono::steady_clock::now() - wait_started);
  co_return **waited;
}

// Reads the rest of the body into `body`, never past `declared` (the
// exchange's limit is the same). With a budget, each read first takes its
// bytes from it and gives back what the read did not fill, so the body holds
// what arrived and at most one read more; a read asks for no more than the
// body holds already (at least kFirstRead, at most kStep), so a body that
// sends a little and stalls holds little. A client that brings less than its
// rate window asks ends the body; so does the request's deadline. Each such
// end is logged with its cause.
asio::awaitable<BodyRead> read_into(net::http1::Exchange& exchange, BodyBuffer& body,
                                    std::uint64_t declared, async::ByteBudget::Reader* reader,
                                    const Upload& upload) {
  constexpr std::size_t kStep = 64 * 1024;
  constexpr std::size_t kFirstRead = 4096;
  const auto began = std::chrono::steady_clock::now();
  Window window(declared, body.size());
  // The read failed: the client's fault when its window passed first, the
  // deadline's when it passed, nobody's to answer when the connection was
  // aborted.
  const auto ended = [&](std::size_t received, bool aborted) {
    if (aborted) return BodyRead::Aborted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= upload.deadline) {
      QOR_INFO(kUploadLog, "upload body past its deadline", {"user_id", upload.user_id},
               {"received", received}, {"declared_length", declared},
               {"seconds", seconds_since(began)});
    } else if (now >= window.ends()) {
      QOR_INFO(kUploadLog, "upload body too slow", {"user_id", upload.user_id},
               {"received", received}, {"received_in_window", window.in_window(received)},
               {"window_seconds", kUploadRateWindowSeconds}, {"min_bytes", kUploadMinBytes},
               {"bound", "minimum rate"});
    }
    return BodyRead::Unreadable;
  };
  while (!exchange.body_done()) {
    const std::size_t before = body.size();
    std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>({kStep, std::max(kFirstRead, before), declared - before}));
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
    }
    if (!body.make_room(before + room)) {
      if (reader != nullptr) reader->received(0);
      QOR_WARN(kUploadLog, "upload body has no address space", {"user_id", upload.user_id},
               {"received", before}, {"wanted", before + room});
      co_return BodyRead::Busy;
    }
    exchange.set_body_deadline(std::min(upload.deadline, window.ends()));
    auto n = co_await exchange.read_some(std::span<char>(body.end(), room));
    const std::size_t got = n ? *n : 0;
    body.grew(got);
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

// read_into, raced against the budget's cut of this body: a body cut to make
// room for another user's is answered busy at once, wherever its read was,
// and says why, with the bound it passed.
asio::awaitable<BodyRead> read_unless_cut(net::http1::Exchange& exchange, BodyBuffer& body,
                                          std::uint64_t declared, async::ByteBudget::Reader* reader,
                                          const Upload& upload) {
  if (reader == nullptr) co_return co_await read_into(exchange, body, declared, nullptr, upload);
  auto raced = co_await async::first_of(read_into(exchange, body, declared, reader, upload),
                                        reader->until_cut());
  // Whole, it is never cut from now on: a cut that came first still counts.
  if (raced.index() == 0 && std::get<0>(raced) == BodyRead::Whole) reader->complete();
  const auto cut = reader->cut();
  if (raced.index() == 0 && cut.cause == async::ByteBudget::Cause::None) {
    co_return std::get<0>(raced);
  }
  // Cancelled from outside (the session ended, the drain): nobody's cut.
  if (raced.index() == 0 ? std::get<0>(raced) == BodyRead::Aborted : !std::get<1>(raced)) {
    co_return BodyRead::Aborted;
  }
  const bool part = cut.cause == async::ByteBudget::Cause::Part;
  QOR_INFO(kUploadLog, "upload cut for upload memory", {"user_id", upload.user_id},
           {"received", body.size()}, {"declared_length", declared}, {"user_held", cut.owner_held},
           {"user_part", cut.part}, {"bound", part ? "equal part" : "hold time"},
           {"hold_seconds", kUploadHoldBoundSeconds});
  co_return BodyRead::Busy;
}

}  // namespace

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
  BodyBuffer body;
  async::ByteBudget::Reader* const charged = reader ? &*reader : nullptr;
  const BodyRead outcome = co_await read_unless_cut(exchange, body, declared, charged, *this);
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
  // Whole (and so, with a budget, complete there): it holds what it will
  // hold until the answer, and is never cut.
  const auto form = parse_form(body.view(), *found);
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
