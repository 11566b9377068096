#pragma once
// Writes both request identifiers into outgoing headers, replacing every
// earlier value under those names, as a caller that forwards them would.
// Fields needs Beast's `set(name, value)`.

#include <expected>

#include "transport/request.hpp"

namespace qor::transport {

template <class Fields>
[[nodiscard]] std::expected<void, InvalidHeaderValue> inject(const RequestContext& context,
                                                             Fields& headers) {
  if (!valid_header_value(context.request_id)) return std::unexpected(InvalidHeaderValue{});
  headers.set(REQUEST_ID, context.request_id);
  if (context.operation_id) {
    if (!valid_header_value(*context.operation_id)) return std::unexpected(InvalidHeaderValue{});
    headers.set(OPERATION_ID, *context.operation_id);
  }
  return {};
}

}  // namespace qor::transport
