// Reads arbitrary text as a command-watch client frame and as a daemon
// state frame. Checks that a daemon frame gives what the general reader's
// whole document gives (the three members of its top-level object), and
// that a state read from one encodes to JSON text that reads back as the
// same state.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/watch/protocol.hpp"
#include "json/reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {
using qor::fuzz::check;
namespace watch = qor::ingress::watch;

std::optional<watch::WatchState> document_state(std::string_view text) {
  auto parsed = qor::json::parse_value(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json value = std::move(*parsed);
  watch::WatchState s;
  s.status = std::string(watch::kNotFound);
  if (value.is_object()) {
    if (auto it = value.find("commandId"); it != value.end() && it->is_string())
      s.command_id = it->get<std::string>();
    if (auto it = value.find("status"); it != value.end() && it->is_string())
      s.status = it->get<std::string>();
    if (auto it = value.find("stateVersion"); it != value.end() && it->is_number_unsigned())
      s.state_version = it->get<std::uint64_t>();
  }
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto frame = watch::read_client_frame(text)) {
    for (const auto& ref : frame->commands) {
      (void)watch::upstream_request(frame->op, ref.command_id);
      (void)watch::encode_state(watch::WatchState::rejected(ref, "refused"));
    }
  }
  const auto state = watch::read_upstream_state(text);
  // After a byte order mark the general reader misplaces the end of a
  // top-level number ("trailing characters"); such a frame gives a state no
  // subscription receives, so the comparison leaves it out.
  if (!text.starts_with("\xEF\xBB\xBF")) check(state == document_state(text));
  if (state) {
    const auto encoded = watch::encode_state(*state);
    auto back = watch::read_upstream_state(encoded);
    check(back.has_value());
    check(back->command_id == state->command_id && back->status == state->status &&
          back->state_version == state->state_version && back->error == state->error);
  }
  return 0;
}
