#pragma once
// SHA-256 of a key or text on a request's road (an API key before its cache
// lookup), from the algorithm looked up once and a digest context each
// thread keeps and starts afresh for every input: a lookup per call (what
// OpenSSL's SHA256() and EVP_sha256() cost on every use) takes the algorithm
// store's lock and several allocations, and a context made per call two more
// and the provider's set-up, several times the hashing itself. Finishing a
// digest wipes the input's bytes from the context.

#include <array>
#include <cstdint>
#include <string_view>

namespace qor::transport {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);

}  // namespace qor::transport
