// Reads arbitrary text as a command-watch client frame and as a daemon
// state frame. Checks that a state read from a daemon frame encodes to JSON
// text that reads back as the same state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingress/watch/protocol.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {
using qor::fuzz::check;
namespace watch = qor::ingress::watch;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto frame = watch::read_client_frame(text)) {
    for (const auto& ref : frame->commands) {
      (void)watch::upstream_request(frame->op, ref.command_id);
      (void)watch::encode_state(watch::WatchState::rejected(ref, "refused"));
    }
  }
  if (auto state = watch::read_upstream_state(text)) {
    const auto encoded = watch::encode_state(*state);
    auto back = watch::read_upstream_state(encoded);
    check(back.has_value());
    check(back->command_id == state->command_id && back->status == state->status &&
          back->state_version == state->state_version && back->error == state->error);
  }
  return 0;
}
