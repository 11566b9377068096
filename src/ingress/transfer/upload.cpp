#include "ingress/transfer/upload.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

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

enum class BodyRead : std::uint8_t { Whole, TooLarge, Unreadable, Busy };

// The progress a body's client owes: at least kUploadMinBytes (or the rest
// of the body, when less is left) in each kUploadRateWindow of reading. Time
// spent waiting for memory moves the window on, since the client could not
// send meanwhile.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(std::uint64_t declared, std::uint64_t received) : declared_(declared) {
    restart(received);
  }
  // When the window ends: a read may wait for the client until then.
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

// Reads the rest of the body into `body`, never past `declared` (the
// exchange's limit is the same; `body` has room for that much): the buffer
// is never reallocated, so the body is held once. With a budget, each read
// first takes its bytes from it and gives back what the read did not fill,
// so the body holds what arrived and at most one read's worth more. A
// client that brings less than the rate window asks ends the body.
asio::awaitable<BodyRead> read_into(net::http1::Exchange& exchange, std::string& body,
                                    std::uint64_t declared, async::ByteBudget::Reader* reader,
                                    const Upload& upload) {
  constexpr std::size_t kStep = 64 * 1024;
  bool warned = false;
  RateWindow window(declared, body.size());
  // The read failed: the client's fault when its window passed first.
  const auto unreadable = [&](std::size_t received) {
    const auto now = std::chrono::steady_clock::now();
    if (now < upload.deadline && now >= window.ends()) {
      QOR_INFO(kUploadLog, "upload body too slow", {"user_id", upload.user_id},
               {"received", received}, {"received_in_window", window.in_window(received)},
               {"window_seconds", kUploadRateWindowSeconds}, {"min_bytes", kUploadMinBytes});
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
        co_return unreadable(before);
      }
      if (*n == 0) break;
      co_return BodyRead::TooLarge;
    }
    if (reader != nullptr) {
      std::uint64_t granted = reader->try_reserve(room);
      if (granted == 0) {
        if (!warned) {
          warned = true;
          const auto usage = upload.memory->usage();
          QOR_WARN(kUploadLog, "upload waiting for upload memory", {"user_id", upload.user_id},
                   {"declared_length", reader->declared()}, {"received", before},
                   {"user_held", reader->owner_held()}, {"user_share", usage.share},
                   {"budget_bytes", usage.capacity}, {"budget_held", usage.held},
                   {"bodies", usage.readers}, {"bodies_waiting", usage.waiting},
                   {"users", usage.owners});
        }
        const auto wait_started = std::chrono::steady_clock::now();
        auto wait = reader->reserve(room);
        auto waited = co_await async::before_deadline(std::move(wait), upload.deadline);
        if (!waited || !*waited) co_return BodyRead::Busy;
        granted = **waited;
        window.paused(std::chrono::steady_clock::now() - wait_started);
      }
      // Nothing granted: the declared length is held, so the body is at
      // its end or longer than declared (the limit answers that).
      if (granted > 0) room = static_cast<std::size_t>(granted);
    }
    exchange.set_body_deadline(std::min(upload.deadline, window.ends()));
    body.resize(before + room);
    auto n = co_await exchange.read_some(std::span<char>(body.data() + before, room));
    const std::size_t got = n ? *n : 0;
    body.resize(before + got);
    if (reader != nullptr) reader->received(got);
    if (!n) {
      if (n.error().kind == net::stream::StreamError::Kind::TooLarge) co_return BodyRead::TooLarge;
      co_return unreadable(before);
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
  std::string body;
  body.reserve(static_cast<std::size_t>(declared));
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
  auto outcome =
      co_await async::first_of(upload.respond(exchange, std::move(content_type)), ended());
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  // Aborted with its connection (the server stopping): nothing more can be
  // written, and the session did not end.
  if (!std::get<1>(outcome)) throw boost::system::system_error(asio::error::operation_aborted);
  co_return error(401, "SESSION_ENDED");
}

}  // namespace qor::ingress::transfer
