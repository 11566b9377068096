// Feeds arbitrary bytes to the upload's multipart reader: the first byte
// chooses how much of the input is the Content-Type value, the rest is the
// body. Checks what must hold for any input: the reader never reads past the
// body, every file it returns is a view into the body, the limits hold, and
// a failure is one of the three codes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingress/transfer/multipart.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::ingress::transfer;
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], input.size());
  const auto content_type = input.substr(0, split);
  const auto body = input.substr(split);

  // Either the fuzzed Content-Type's boundary or a fixed one.
  const auto found = boundary(content_type);
  if (found) check(!found->empty() && found->size() <= kMaxBoundaryBytes);
  const std::string_view b = found ? std::string_view(*found) : std::string_view("XyZ");

  const auto form = parse_form(body, b);
  if (!form) {
    check(form.error() == kInvalidMultipart || form.error() == kMissingFile ||
          form.error() == kTooManyFiles);
    return 0;
  }
  check(!form->files.empty() && form->files.size() <= kMaxFiles);
  for (const auto& file : form->files) {
    check(file.data.data() >= body.data() &&
          file.data.data() + file.data.size() <= body.data() + body.size());
  }
  for (const auto* field : {&form->directory, &form->user_id, &form->agent_type}) {
    if (*field) check((*field)->size() <= kMaxFieldBytes);
  }
  return 0;
}
