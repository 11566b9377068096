#include "ingress/transfer/upload.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "async/deadline.hpp"
#include "async/race.hpp"
#include "ingress/files/files.hpp"
#include "ingress/transfer/download_token.hpp"
#include "ingress/transfer/multipart.hpp"
#include "ingress/transfer/upload_form.hpp"
#include "net/http1/server.hpp"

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

// The rest of the body appended to `body`, never past its capacity (the
// bytes granted for it; the exchange's limit is the same): the buffer is
// never reallocated, so the body is held once.
asio::awaitable<net::stream::StreamResult<void>> read_into(net::http1::Exchange& exchange,
                                                           std::string& body) {
  constexpr std::size_t kStep = 64 * 1024;
  while (!exchange.body_done()) {
    const std::size_t before = body.size();
    const std::size_t room = std::min(kStep, body.capacity() - before);
    if (room == 0) {
      // Full: only the body's end (or the limit's refusal) may follow.
      char probe = 0;
      auto n = co_await exchange.read_some(std::span<char>(&probe, 1));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      co_return std::unexpected(net::stream::StreamError{
          .kind = net::stream::StreamError::Kind::TooLarge, .message = "upload body too large"});
    }
    body.resize(before + room);
    auto n = co_await exchange.read_some(std::span<char>(body.data() + before, room));
    if (!n) co_return std::unexpected(n.error());
    body.resize(before + *n);
    if (*n == 0) break;
  }
  co_return net::stream::StreamResult<void>();
}

}  // namespace

asio::awaitable<pipeline::Reply> Upload::respond(net::http1::Exchange& exchange,
                                                 std::string content_type) const {
  const auto found = boundary(content_type);
  if (!found) co_return error(400, kInvalidMultipart);

  // The body's bytes from the budget before any is read; held until the
  // answer is built (the permit goes after the body, declared before it).
  const std::uint64_t needed = std::min(declared_length.value_or(kMaxUploadBytes), kMaxUploadBytes);
  async::ByteBudget::Permit permit;
  if (memory) {
    auto granted = co_await async::before_deadline(memory->acquire(needed), deadline);
    if (!granted || !*granted) co_return busy();
    permit = std::move(**granted);
  }
  exchange.set_body_deadline(deadline);
  exchange.set_body_limit(needed);
  std::string body;
  body.reserve(static_cast<std::size_t>(needed));
  if (auto read = co_await read_into(exchange, body); !read) {
    if (read.error().kind == net::stream::StreamError::Kind::TooLarge) {
      co_return error(413, "PAYLOAD_TOO_LARGE");
    }
    co_return error(400, kInvalidMultipart);
  }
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
  co_return json_response(
      200,
      nlohmann::json{{"errors", std::move(errors)}, {"files", std::move(written)}, {"ok", true}});
}

asio::awaitable<pipeline::Reply> upload_while_signed_in(const Upload& upload,
                                                        net::http1::Exchange& exchange,
                                                        std::string content_type,
                                                        const accounts::SessionGuard& guard) {
  const auto ended = [&]() -> asio::awaitable<bool> {
    co_await guard.watch();
    co_return true;
  };
  auto outcome =
      co_await async::first_of(upload.respond(exchange, std::move(content_type)), ended());
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return error(401, "SESSION_ENDED");
}

}  // namespace qor::ingress::transfer
