// Reads arbitrary text as an access-target URN and as an SSH user name.
// Checks what must hold for any input: a parsed target prints as a URN that
// parses back to the same target; a parsed SSH route has a port other than
// 0; a segment that decodes encodes to a form that decodes to the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/api/target.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {
using qor::fuzz::check;
namespace target = qor::agent_api::target;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = target::parse_target(text)) {
    auto again = target::parse_target(target::to_string(*parsed));
    check(again.has_value() && *again == *parsed);
  }
  if (auto route = target::parse_ssh_route(text)) {
    check(!route->port || *route->port != 0);
    auto again = target::parse_target(target::to_string(route->target));
    check(again.has_value() && *again == route->target);
  }
  if (auto bytes = target::decode_bytes(text)) {
    auto again = target::decode_bytes(target::encode(*bytes));
    check(again.has_value() && *again == *bytes);
  }
  if (auto field = target::legacy_field(text)) check(field->size() <= 256);
  (void)target::decode(text);
  return 0;
}
