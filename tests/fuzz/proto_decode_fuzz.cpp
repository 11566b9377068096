// Decodes arbitrary bytes as the request and the answer of every
// control-plane method (the first byte picks the message). Checks what must
// hold for any input: a decoded value encodes to exactly encoded_len()
// bytes, and decoding that encoding gives a value that encodes to the same
// bytes again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/messages/all.hpp"
#include "control/messages/methods.hpp"
#include "proto/codec.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using qor::fuzz::check;

// Input that T refuses ends the run quietly; only accepted input reaches the checks.
template <class T>
void round_trip(std::string_view bytes) {
  // The error text is built too, so formatting a refusal is exercised on the same arbitrary bytes.
  auto first = qor::proto::decode<T>(bytes);
  if (!first) {
    (void)first.error().display();
    return;
  }
  // The comparison starts from this encoding, not from the input: two different byte strings may
  // decode to the same value, so the input need not come back unchanged.
  const std::string once = qor::proto::encode(*first);
  check(once.size() == qor::proto::encoded_len(*first));
  auto second = qor::proto::decode<T>(once);
  check(second.has_value());
  // Values are compared through their encodings, so T needs no equality operator here.
  check(qor::proto::encode(*second) == once);
}

// The method object is passed only so that M can be deduced; its value is not read. The low bit of
// pick chooses the side: even for the request, odd for the answer.
template <class M>
void both(const M&, unsigned pick, std::string_view bytes) {
  if (pick % 2 == 0) {
    round_trip<typename M::RequestType>(bytes);
  } else {
    round_trip<typename M::ResponseType>(bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned pick = data[0];
  // A one-byte input leaves an empty view, so the empty message is decoded as well.
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace m = qor::control::methods;
  // Dividing by two drops the bit that both() uses. Byte 47 gives 23, then case 0, and being odd
  // decodes the answer of that method. A new case needs the modulus raised with it, or it is not
  // reached.
  switch ((pick / 2) % 23) {
    case 0:
      both(m::kAuthVerifyApiKey, pick, bytes);
      break;
    case 1:
      both(m::kCoordinatorCreateEnvironment, pick, bytes);
      break;
    case 2:
      both(m::kCoordinatorEnsureRunning, pick, bytes);
      break;
    case 3:
      both(m::kCoordinatorGetEnvironment, pick, bytes);
      break;
    case 4:
      both(m::kCoordinatorRetireDormant, pick, bytes);
      break;
    case 5:
      both(m::kCoordinatorGetSchedulingQueue, pick, bytes);
      break;
    case 6:
      both(m::kCoordinatorSetNodeScheduling, pick, bytes);
      break;
    case 7:
      both(m::kCoordinatorWatchNodes, pick, bytes);
      break;
    case 8:
      both(m::kCredentialCreateTenantKey, pick, bytes);
      break;
    case 9:
      both(m::kCredentialListTenantKeys, pick, bytes);
      break;
    case 10:
      both(m::kCredentialRevokeTenantKey, pick, bytes);
      break;
    case 11:
      both(m::kEnvironmentDirectoryWatchEnvironments, pick, bytes);
      break;
    case 12:
      both(m::kNodeCreateLocalEnvironment, pick, bytes);
      break;
    case 13:
      both(m::kNodeCreateSnapshot, pick, bytes);
      break;
    case 14:
      both(m::kNodeDeleteEnvironment, pick, bytes);
      break;
    case 15:
      both(m::kNodePauseEnvironment, pick, bytes);
      break;
    case 16:
      both(m::kNodeReloadEnvironment, pick, bytes);
      break;
    case 17:
      both(m::kNodeUpdateNetworkPolicy, pick, bytes);
      break;
    case 18:
      both(m::kRouteWatchRoutes, pick, bytes);
      break;
    case 19:
      both(m::kSnapshotGetSnapshot, pick, bytes);
      break;
    case 20:
      both(m::kSnapshotListSnapshots, pick, bytes);
      break;
    case 21:
      both(m::kSnapshotDeleteSnapshot, pick, bytes);
      break;
    default:
      // Remainder 22, for example from bytes 44 and 45, lands here. The type stands alone, so the
      // low bit does not matter.
      round_trip<qor::control::EnvironmentSpec>(bytes);
      break;
  }
  return 0;
}
