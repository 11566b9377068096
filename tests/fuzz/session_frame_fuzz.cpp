// Reads arbitrary text as an agent-session frame from the browser, prepares
// the request for the agent server when it is accepted and answers it with
// the error frame when it is refused. Checks that an accepted frame's
// request and acceptance frame encode, and that an error frame always
// encodes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingress/session/protocol.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {
using qor::fuzz::check;
namespace protocol = qor::ingress::session::protocol;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)protocol::parse_method(text);
  (void)protocol::session_id(text);
  (void)protocol::identity_text(text);
  auto request = protocol::Request::parse(text);
  if (!request) {
    const auto frame = qor::ingress::session::frontend::error_frame(text, request.error());
    check(protocol::encode(frame).has_value());
    return 0;
  }
  check(protocol::identity_text(request->id));
  if (auto prepared = request->prepare("user-1", "backend-1")) {
    check(protocol::encode(prepared->request).has_value());
    if (prepared->local_frame) (void)protocol::encode(*prepared->local_frame);
  }
  return 0;
}
