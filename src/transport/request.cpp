#include "transport/request.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/ascii.hpp"
#include "base/fast_random.hpp"
#include "base/hex.hpp"

namespace qor::transport {

namespace {

// Sixteen random bytes as a version 4 UUID: the version and variant bits
// set, then the groups of 4, 2, 2, 2 and 6 bytes in lower-case hex between
// hyphens.
void write_uuid_v4(std::array<unsigned char, 16> b, std::span<char, 36> out) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::span<const unsigned char> bytes(b);
  char* p = out.data();
  p = base::write_hex(bytes.subspan(0, 4), p);
  *p++ = '-';
  p = base::write_hex(bytes.subspan(4, 2), p);
  *p++ = '-';
  p = base::write_hex(bytes.subspan(6, 2), p);
  *p++ = '-';
  p = base::write_hex(bytes.subspan(8, 2), p);
  *p++ = '-';
  base::write_hex(bytes.subspan(10, 6), p);
}

std::string uuid_v4_text(std::array<unsigned char, 16> b) {
  std::string out(36, '-');
  write_uuid_v4(b, std::span<char, 36>(out.data(), 36));
  return out;
}

std::array<unsigned char, 16> request_id_bytes() {
  auto& generator = base::thread_random();
  std::array<unsigned char, 16> b{};
  const std::uint64_t hi = generator.next();
  const std::uint64_t lo = generator.next();
  std::memcpy(b.data(), &hi, 8);
  std::memcpy(b.data() + 8, &lo, 8);
  return b;
}

// Secure random bytes drawn from the library's generator a block at a time
// for the calling thread: the generator checks the process id on every call
// (a system call) to notice a fork, so drawing 16 bytes per UUID paid one per
// identifier. Unused bytes stay with the thread that drew them; a forked child
// drops the forking thread's block (the only thread it has), so parent and
// child never hand out the same bytes.
struct SecureBytes {
  static constexpr std::size_t kBlock = 1024;
  std::array<unsigned char, kBlock> bytes{};
  std::size_t used = kBlock;
};

thread_local SecureBytes secure_bytes;

void drop_secure_bytes_after_fork() { secure_bytes.used = SecureBytes::kBlock; }

std::array<unsigned char, 16> draw_secure_16() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, drop_secure_bytes_after_fork);
  if (registered != 0) std::abort();
  SecureBytes& source = secure_bytes;
  if (source.used == SecureBytes::kBlock) {
    if (RAND_bytes(source.bytes.data(), static_cast<int>(source.bytes.size())) != 1) {
      // No secure randomness means no safe identifiers at all.
      std::abort();
    }
    source.used = 0;
  }
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), source.bytes.data() + source.used, b.size());
  // Bytes handed out are not kept.
  std::memset(source.bytes.data() + source.used, 0, b.size());
  source.used += b.size();
  return b;
}

}  // namespace

std::string new_uuid_v4() { return uuid_v4_text(draw_secure_16()); }

std::string new_request_id() { return uuid_v4_text(request_id_bytes()); }

void write_request_id(std::span<char, kRequestIdSize> out) {
  write_uuid_v4(request_id_bytes(), out);
}

bool usable_identifier(std::string_view value) {
  return !value.empty() && base::visible_ascii(value);
}

bool valid_header_value(std::string_view value) { return base::valid_header_value(value); }

RequestContext RequestContext::from_values(std::optional<std::string_view> request_id,
                                           std::optional<std::string_view> operation_id) {
  RequestContext ctx;
  if (request_id && usable_identifier(*request_id)) {
    ctx.request_id = std::string(*request_id);
  } else {
    ctx.request_id = new_uuid_v4();
  }
  if (operation_id && usable_identifier(*operation_id))
    ctx.operation_id = std::string(*operation_id);
  return ctx;
}

}  // namespace qor::transport
