/*
 * Coroutine helpers that drive a Client and boil the outcome down to plain values a test can
 * compare. The simple fetch folds status and body, or the error, into one string. The streaming
 * helper runs an upload and then a download under one shared deadline, and watches heap growth to
 * show whether bodies are streamed or piled up in memory.
 */
#pragma once
// Test helpers shared by the client tests against the Beast test server and
// against nginx.

#include <malloc.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <string>

#include "net/http1/client.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::net::http1::test {

// "status body" of a GET, or "error: message".
inline boost::asio::awaitable<std::string> get(
    Client& client, Origin origin, std::string target,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ClientRequest request{boost::beast::http::verb::get, target, 11};
  auto response = co_await client.fetch(
      origin, std::move(request), std::chrono::steady_clock::now() + qor::testing::scaled(limit),
      1 << 20);
  if (!response) co_return "error: " + response.error().message;
  co_return std::to_string(response->result_int()) + " " + response->body();
}

struct BothWays {
  std::string uploaded_answer;
  std::uint64_t downloaded = 0;
  std::size_t peak_heap_growth = 0;
};

// Streams `size` bytes up to `sink` (its answer is kept) and down from
// `source` + size, sampling the heap in use all along.
inline boost::asio::awaitable<BothWays> stream_both_ways(std::shared_ptr<Client> client,
                                                         Origin origin, std::string sink,
                                                         std::string source, std::uint64_t size) {
  namespace bhttp = boost::beast::http;
  BothWays out;
  // Baseline for the whole run: growth is measured against the heap in use before either call
  // starts.
  const auto base = mallinfo2().uordblks;
  auto sample = [&] {
    const auto now = mallinfo2().uordblks;
    // The counts are unsigned, so a heap that shrank below the base must be skipped or the
    // difference would wrap to a huge peak.
    if (now > base && now - base > out.peak_heap_growth) out.peak_heap_growth = now - base;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(60));
  {
    ClientRequestHead head;
    head.method(bhttp::verb::post);
    head.target(sink);
    head.set(bhttp::field::content_length, std::to_string(size));
    auto call = co_await client->start(origin, head, deadline);
    if (!call) co_return out;
    std::string chunk(64 * 1024, 'u');
    // Each pass sends a whole chunk, so `size` has to be a multiple of 64 KiB to match the
    // announced Content-Length: 1 MiB takes 16 writes.
    for (std::uint64_t sent = 0; sent < size; sent += chunk.size()) {
      auto written = co_await call->write(chunk);
      if (!written) co_return out;
      sample();
    }
    auto finished = co_await call->finish();
    if (!finished) co_return out;
    auto headed = co_await call->read_head();
    if (!headed) co_return out;
    auto body = co_await call->read_body(1024);
    out.uploaded_answer = body ? std::to_string(call->head().result_int()) + ":" + *body : "error";
    // A 200 keeps the bare body, such as "1048576"; another status stays in the form "404:body".
    if (call->head().result_int() == 200 && body) out.uploaded_answer = *body;
  }
  {
    ClientRequestHead head;
    head.method(bhttp::verb::get);
    // With a size of 1000, "/source?" becomes "/source?1000"; a target without the trailing "?" is
    // requested as it stands.
    head.target(source + (source.ends_with("?") ? std::to_string(size) : ""));
    auto call = co_await client->start(origin, head, deadline);
    if (!call) co_return out;
    auto headed = co_await call->read_head();
    if (!headed) co_return out;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = co_await call->read_some(buf);
      // An error and the end of the body both stop the loop, so a broken download shows only as a
      // `downloaded` smaller than expected.
      if (!n || *n == 0) break;
      out.downloaded += *n;
      sample();
    }
  }
  co_return out;
}

}  // namespace qor::net::http1::test
