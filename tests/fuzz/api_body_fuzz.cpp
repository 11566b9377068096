// Sends arbitrary bytes as the JSON body of every body-taking route of the
// management API through its router (authentication passes as an
// administrator; the create routes translate the body into the environment
// specification, the key routes read their input, the others echo what the
// router parsed), and reads them as an agent API template version. The
// first byte picks the route. Checks that every request gets an answer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/core/template_version.hpp"
#include "apiserver/api/keys.hpp"
#include "apiserver/api/router.hpp"
#include "apiserver/contract/translate.hpp"
#include "observability/trace.hpp"
#include "proto/codec.hpp"
#include "testing/coroutine/framed.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/fuzz/memory_exchange.hpp"

namespace {

namespace asio = boost::asio;
namespace http1 = qor::net::http1;
using namespace qor::apiserver::api;
using qor::fuzz::check;

// Ignores both arguments and returns the same caller each time, so what a run does depends on the
// input bytes and not on credentials.
class Admin final : public Authenticator {
 public:
  asio::awaitable<std::expected<Caller, qor::control::convert::Status>> authenticate(
      const http1::RequestHead&, std::string_view) override {
    Caller admin{"tenant-1", true};
    co_return admin;
  }
};

http1::Response plain(unsigned status, std::string body) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 means HTTP/1.1.
  http1::Response out{static_cast<boost::beast::http::status>(status), 11};
  out.body() = std::move(body);
  return out;
}

RouteHandler echo() {
  return [](RouteRequest& r) -> asio::awaitable<http1::Response> {
    // With the default strict handler dump() throws on a string that is not valid UTF-8; replace
    // substitutes such bytes, so echoing cannot fail for that reason. The indent of -1 keeps the
    // output on one line.
    co_return plain(200, r.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
}

RouteHandler create() {
  return [](RouteRequest& r) -> asio::awaitable<http1::Response> {
    auto prepared = qor::apiserver::contract::prepare_create(r.body, qor::control::CallerContext{},
                                                             std::nullopt);
    // A body the translation refuses is an ordinary result and becomes a 400. An accepted one is
    // also encoded, so the serializer runs on the specifications that fuzzed bodies lead to.
    if (!prepared) co_return plain(400, prepared.error().message);
    co_return plain(200, qor::proto::encode(prepared->spec));
  };
}

RouteHandler keys() {
  return [](RouteRequest& r) -> asio::awaitable<http1::Response> {
    // Reads the raw text, not the parsed r.body the other handlers use, and only success or
    // failure shows in the answer.
    auto input = key_input(r.body_text);
    co_return plain(input ? 200 : 400, "");
  };
}

TableRouter& router() {
  // Built on the first call and reused for later inputs in the same process. The handlers capture
  // nothing, so they carry no state from one input to the next.
  static TableRouter r(std::make_shared<Admin>(), std::map<Route, RouteHandler>{
                                                      {Route::KeyAdministration, keys()},
                                                      {Route::NodeSchedulingStatus, echo()},
                                                      {Route::LegacyCreate, create()},
                                                      {Route::Create, create()},
                                                      {Route::Snapshot, echo()},
                                                      {Route::Snapshots, echo()},
                                                      {Route::Lifecycle, echo()},
                                                  });
  return r;
}

struct Target {
  boost::beast::http::verb method;
  std::string_view target;
};
// The position of a row is what the first input byte selects, so reordering or inserting rows
// changes the route that a saved input reaches.
constexpr Target kTargets[] = {
    {boost::beast::http::verb::post, "/api/admin/v1/keys"},
    {boost::beast::http::verb::post, "/global-scheduler/node/localschedulingstatus"},
    {boost::beast::http::verb::post, "/api/environment/create"},
    {boost::beast::http::verb::post, "/api/environment/v1/environments"},
    {boost::beast::http::verb::post, "/api/environment/v1/snapshots/s1"},
    {boost::beast::http::verb::post, "/api/environment/v1/snapshots"},
    {boost::beast::http::verb::post, "/api/environment/v1/environments/e1/pause"},
    {boost::beast::http::verb::put, "/api/environment/e1"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte must exist before data[0] and size - 1 are used; an input of one byte is
  // valid and gives an empty body.
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto& pick = kTargets[data[0] % std::size(kTargets)];

  // Bytes from 128 up go to the template version reader and leave pick unused. The lower 128
  // values spread evenly over the eight rows, 16 each: byte 10 gives 10 % 8 = 2, the
  // /api/environment/create row.
  if (data[0] >= 128) {
    auto version = qor::agent::read_template_version(body);
    // Formatting the error is part of the test, since its message may be built from fuzzed input.
    if (!version) (void)version.error().display();
    return 0;
  }

  http1::RequestHead head;
  head.method(pick.method);
  head.target(pick.target);
  head.version(11);
  head.set(boost::beast::http::field::host, "127.0.0.1");
  // Taken from the actual body, so the declared length agrees with what the exchange will deliver.
  head.set(boost::beast::http::field::content_length, std::to_string(body.size()));
  head.set(boost::beast::http::field::content_type, "application/json");
  qor::fuzz::MemoryExchange exchange(std::move(head), body);

  asio::io_context io;
  // Stays empty until the coroutine assigns it, which lets the check after io.run() tell a missing
  // answer from a bad one. The lambda holds exchange and answer by reference, so both must outlive
  // the run.
  std::optional<http1::Response> answer;
  asio::co_spawn(io, qor::testing::framed([&]() -> asio::awaitable<void> {
                   qor::observability::trace::Trace span;
                   answer = co_await router().handle(exchange,
                                                     "00000000-0000-4000-8000-000000000000", span);
                 }),
                 asio::detached);
  io.run();
  check(answer.has_value());
  const unsigned status = answer->result_int();
  // A refusal such as 400 passes as well; a 1xx status fails, because it is not a final answer.
  check(status >= 200 && status < 600);
  return 0;
}
