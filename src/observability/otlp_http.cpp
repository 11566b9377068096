// The OTLP/HTTP span exporter: one POST of a protobuf body per batch over
// HTTP/1.1 (TLS for https endpoints), bounded by the batch's deadline.

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "observability/otlp.hpp"

namespace qor::observability::trace::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

class OtlpHttpExporter final : public Exporter {
 public:
  OtlpHttpExporter(std::string service_name, ExporterConfig config)
      : service_name_(std::move(service_name)), config_(std::move(config)) {
    if (config_.scheme == "https") {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(asio::ssl::verify_peer);
    }
  }

  bool export_batch(const std::vector<SpanData>& spans,
                    std::chrono::steady_clock::time_point deadline) override {
    auto until = std::min(deadline, std::chrono::steady_clock::now() + config_.timeout);
    http::request<http::string_body> req{http::verb::post, config_.target, 11};
    req.set(http::field::host, config_.host + ":" + config_.port);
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
    req.prepare_payload();

    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, send(req, ok), asio::detached);
    auto left = until - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return false;
    io.run_for(left);
    return ok;
  }

 private:
  asio::awaitable<void> send(http::request<http::string_body>& req, bool& ok) {
    try {
      auto executor = co_await asio::this_coro::executor;
      tcp::resolver resolver(executor);
      auto endpoints =
          co_await resolver.async_resolve(config_.host, config_.port, asio::use_awaitable);
      http::response<http::string_body> res;
      beast::flat_buffer buffer;
      if (tls_) {
        beast::ssl_stream<beast::tcp_stream> stream(executor, *tls_);
        boost::system::error_code not_ip;
        asio::ip::make_address(config_.host, not_ip);
        if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), config_.host.c_str())) {
          co_return;
        }
        stream.set_verify_callback(asio::ssl::host_name_verification(config_.host));
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await http::async_write(stream, req, asio::use_awaitable);
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
      } else {
        beast::tcp_stream stream(executor);
        co_await stream.async_connect(endpoints, asio::use_awaitable);
        co_await http::async_write(stream, req, asio::use_awaitable);
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      }
      ok = res.result_int() >= 200 && res.result_int() < 300;
    } catch (const std::exception&) {
      ok = false;
    }
  }

  std::string service_name_;
  ExporterConfig config_;
  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::expected<std::unique_ptr<Exporter>, Error> make_otlp_http_exporter(std::string service_name) {
  auto config = exporter_config_from_env();
  if (!config) return std::unexpected(config.error());
  return std::make_unique<OtlpHttpExporter>(std::move(service_name), std::move(*config));
}

}  // namespace qor::observability::trace::detail
