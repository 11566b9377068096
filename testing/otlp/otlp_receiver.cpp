#include "testing/otlp/otlp_receiver.hpp"

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/timeout/factor.hpp"

namespace qor::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

struct OtlpReceiver::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<OtlpRequest> received;
  std::size_t span_count = 0;
  bool stall = false;

  std::unique_ptr<asio::ssl::context> tls;

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await exchange(stream);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await exchange(stream);
      }
    } catch (const std::exception&) {
    }
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    beast::flat_buffer buffer;
    try {
      while (true) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
        OtlpRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& field : req) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          r.headers[name] = std::string(field.value());
        }
        std::string body = req.body();
        if (r.headers["content-encoding"] == "gzip") body = gunzip(body);
        r.decoded = r.body.ParseFromString(body);
        bool stalled;
        {
          std::lock_guard lock(mutex);
          for (const auto& rs : r.body.resource_spans()) {
            for (const auto& ss : rs.scope_spans())
              span_count += static_cast<std::size_t>(ss.spans_size());
          }
          received.push_back(std::move(r));
          stalled = stall;
          cv.notify_all();
        }
        if (stalled) {
          // Hold the connection open without answering.
          asio::steady_timer timer(stream.get_executor(), std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
          co_return;
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/x-protobuf");
        res.body() = opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse()
                         .SerializeAsString();
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!req.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
    }
  }

  void start() {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept() {
    try {
      while (true) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
      }
    } catch (const std::exception&) {
    }
  }
};

OtlpReceiver::OtlpReceiver() : impl_(std::make_unique<Impl>()) { impl_->start(); }

OtlpReceiver::OtlpReceiver(const std::string& cert_file, const std::string& key_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(cert_file);
  impl_->tls->use_private_key_file(key_file, asio::ssl::context::pem);
  impl_->start();
}

OtlpReceiver::~OtlpReceiver() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t OtlpReceiver::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string OtlpReceiver::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void OtlpReceiver::set_stall(bool stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall = stall;
}

std::vector<OtlpRequest> OtlpReceiver::wait_for_spans(std::size_t spans,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, ::qor::testing::scaled(timeout),
                     [&] { return impl_->span_count >= spans; });
  return impl_->received;
}

std::vector<OtlpRequest> OtlpReceiver::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<opentelemetry::proto::trace::v1::Span> all_spans(
    const std::vector<OtlpRequest>& requests) {
  std::vector<opentelemetry::proto::trace::v1::Span> out;
  for (const auto& r : requests) {
    for (const auto& rs : r.body.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) out.push_back(s);
      }
    }
  }
  return out;
}

}  // namespace qor::testing
