#pragma once
// A download from start to end: the record the entry hands over, the reader
// that authorises it against the template's secret, the token and the
// environment (secret file, asset registration, file metadata) before the
// answer and again before every chunk, and the transfer that answers the
// request and streams the file in chunks of at most 64 KiB.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ingress/accounts/guard.hpp"
#include "ingress/files/execd_ingress.hpp"
#include "ingress/files/files.hpp"
#include "ingress/transfer/download_config.hpp"
#include "ingress/transfer/download_http.hpp"

namespace qor::net::http1 {
class Exchange;
}  // namespace qor::net::http1

namespace qor::ingress::transfer {

// The largest amount read from the environment at once and sent as one piece.
inline constexpr std::uint64_t kChunkBytes = 65536;

using Clock = std::chrono::steady_clock;

// The current wall-clock time in Unix seconds; Clock before the epoch.
[[nodiscard]] std::expected<double, files::ReadError> unix_seconds();

class Reader {
 public:
  Reader(files::Files files, Clock::time_point deadline)
      : files_(std::move(files)), deadline_(deadline) {}

  // Deadline, secret (file form: read from the environment), token, asset
  // registration (verified assets), metadata, deadline again, file check.
  boost::asio::awaitable<std::expected<CheckedDownload, AdmissionError>> authorize(
      const DownloadConfig& config, std::string token, std::optional<std::string> session) const;

  // Exactly `length` (1 to 65536) bytes of the admitted file from `offset`.
  boost::asio::awaitable<std::expected<std::string, AdmissionError>> read_range(
      const CheckedDownload& download, std::uint64_t offset, std::uint64_t length) const;

 private:
  files::Files files_;
  Clock::time_point deadline_;
};

struct Download {
  DownloadConfig config;
  std::string tenant;
  std::string environment_id;
  std::string token;
  std::optional<std::string> session;  // left empty by the entry: "sid" not compared
  std::shared_ptr<const files::ExecdIngress> ingress;
  Clock::time_point deadline;  // the request's: bounds the whole transfer

  // Identity for a blank tenant or environment id.
  [[nodiscard]] std::expected<Reader, files::ReadError> reader() const;

  // Authorises again and checks the file is the one planned (path, name,
  // size).
  boost::asio::awaitable<std::expected<CheckedDownload, AdmissionError>> admit_chunk(
      const Reader& reader, const CheckedDownload& reference) const;
  // admit_chunk, then read_range with the fresh admission.
  boost::asio::awaitable<std::expected<std::string, AdmissionError>> chunk(
      const Reader& reader, const CheckedDownload& reference, std::uint64_t offset,
      std::uint64_t length) const;

  // What is known before the head goes out: the plan, the reader, the
  // reference admission and the first chunk (none without a body).
  struct Prepared {
    ResponsePlan plan;
    std::optional<Reader> reader;
    CheckedDownload reference;
    std::string first;
  };
  // Method, token shape, reader, authorisation, plan, first chunk.
  boost::asio::awaitable<std::expected<Prepared, HttpError>> prepare(
      std::string_view method, std::span<const std::string_view> range_values,
      bool inline_display) const;

  // Answers a GET or HEAD (the token trimmed first): errors before the head become their error
  // answers (a HEAD gets their head only); a planned answer with a body is
  // written on `exchange` (its first chunk read before the head goes out)
  // and streamed, each chunk admitted anew. `guard` is watched from the
  // start: when it completes before the answer went out (during the
  // authorisation, the first read or its admission) the reads stop and the
  // answer is 401 "SESSION_ENDED" (for every kind of answer: error, HEAD,
  // one chunk or many); after the head it ends the body short. A failing
  // chunk ends the body short of its announced length as well, so the
  // client sees it cut off, and is logged at WARN with its cause. The
  // answer is always written here; the returned reply (marked answered)
  // says what was sent.
  boost::asio::awaitable<Reply> respond(std::string_view method,
                                        std::span<const std::string_view> range_values,
                                        bool inline_display, net::http1::Exchange& exchange,
                                        const accounts::SessionGuard* guard) const;
};

}  // namespace qor::ingress::transfer
