// The OTLP/HTTP span exporter: one POST of a protobuf body per batch over
// HTTP/1.1 (TLS for https endpoints), bounded by the batch's deadline.

#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <exception>

#include "async/failure.hpp"
#include "async/operation.hpp"
#include "net/http1/client.hpp"
#include "observability/otlp.hpp"

namespace qor::observability::trace::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace http1 = qor::net::http1;

std::optional<std::string> gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Cut what deflate did not fill; erase never grows the string (resize here
  // draws a false out-of-bounds warning from GCC 12 in some builds).
  out.erase(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Batches go out one at a time from the batch processor's thread, which runs
// the exporter's own single-threaded context until the POST has finished or
// the batch's deadline has passed. The connection is kept between batches.
class OtlpHttpExporter final : public Exporter {
 public:
  OtlpHttpExporter(std::string service_name, ExporterConfig config)
      : service_name_(std::move(service_name)), config_(std::move(config)) {
    origin_.tls = config_.scheme == "https";
    origin_.host = config_.host;
    origin_.port = config_.port;
    // The trust store is read now, as the process starts.
    if (auto client = http1::Client::make()) client_ = std::move(*client);
  }

  ~OtlpHttpExporter() override { reset(); }

  bool export_batch(const std::vector<SpanData>& spans,
                    std::chrono::steady_clock::time_point deadline) override {
    auto until = std::min(deadline, std::chrono::steady_clock::now() + config_.timeout);
    http1::ClientRequest req{http::verb::post, config_.target, 11};
    req.set(http::field::content_type, "application/x-protobuf");
    req.set(http::field::user_agent, "qor-otlp");
    for (const auto& [k, v] : config_.headers) req.set(k, v);
    std::string body = encode_export_request(service_name_, spans);
    if (config_.gzip) {
      auto packed = gzip(body);
      if (!packed) return false;
      body = std::move(*packed);
      req.set(http::field::content_encoding, "gzip");
    }
    req.body() = std::move(body);

    auto left = until - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return false;
    if (!client_) return false;
    if (!io_) io_ = std::make_unique<asio::io_context>(1);
    // The export's end, handed over by its completion: this thread waits
    // for it below.
    auto result = std::make_shared<std::optional<bool>>();
    async::start_operation(*io_, send(client_, origin_, std::move(req), until),
                           [result](std::exception_ptr failure, bool accepted) {
                             if (failure) {
                               async::report_failure("qor_observability::trace", failure,
                                                     "span export failed");
                               accepted = false;
                             }
                             *result = accepted;
                           });
    io_->restart();
    while (!result->has_value() && io_->run_one_until(until) != 0) {
    }
    if (!result->has_value()) {
      // Past the deadline with the call still pending (a name lookup that
      // hangs): start afresh next time.
      reset();
      return false;
    }
    return **result;
  }

 private:
  // Whether the collector took the batch.
  static asio::awaitable<bool> send(std::shared_ptr<http1::Client> client, http1::Origin origin,
                                    http1::ClientRequest req,
                                    std::chrono::steady_clock::time_point until) {
    // The collector's answer body is small; its content is not used.
    auto response = co_await client->fetch(origin, std::move(req), until, 64 * 1024);
    const bool accepted = response && response->result_int() >= 200 && response->result_int() < 300;
    co_return accepted;
  }

  void reset() {
    if (client_) client_->close_idle();  // while their context still exists
    io_.reset();
  }

  std::string service_name_;
  ExporterConfig config_;
  http1::Origin origin_;
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<http1::Client> client_;
};

}  // namespace

std::expected<std::unique_ptr<Exporter>, SetupError> make_otlp_http_exporter(
    std::string service_name) {
  auto config = exporter_config_from_env();
  if (!config) return std::unexpected(config.error());
  return std::make_unique<OtlpHttpExporter>(std::move(service_name), std::move(*config));
}

}  // namespace qor::observability::trace::detail
